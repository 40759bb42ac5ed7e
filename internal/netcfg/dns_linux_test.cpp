// The Linux DNS settings: resolv.conf switched and put back, whatever it
// was before (a file, a link, nothing), across a crash too.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "internal/base/files.h"
#include "internal/netcfg/fake_runner.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LinuxDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    etc_ = tmp_.path() + "/etc";
    resolv_ = etc_ + "/resolv.conf";
    backups_ = tmp_.path() + "/state";
    ASSERT_FALSE(base::MkdirAll(etc_, 0755));
    // FakeRunner answers an argument vector it doesn't know with exit status 1, so the two half
    // routes of ApplyVia are scripted for both interfaces. An empty Answer counts as exit status
    // 0.
    for (const char* ifname : {"utun3", "utun5"}) {
      for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        runner_.On({"ip", "-4", "route", "add", half, "dev", ifname}, {});
      }
    }
    net_ = New();
  }

  // Called again, this stands for the daemon's next start: same backup folder, same resolv.conf,
  // no memory of earlier calls.
  std::unique_ptr<Network> New() {
    return NewLinux({.runner = &runner_,
                     .interfaces = &ifaces_,
                     .backup_dir = backups_,
                     .resolv_conf = resolv_});
  }
  ViaConfig Via(std::string ifname, std::vector<base::Addr> dns) {
    return {.Interface = std::move(ifname), .DNS = std::move(dns)};
  }
  // Must match the name the backend gives its backups, as in "state/dns-before-utun5.json". With a
  // different name the checks that a backup is gone would pass without proving anything.
  std::string BackupOf(std::string_view ifname) {
    return backups_ + "/dns-before-" + std::string(ifname) + ".json";
  }
  std::string Resolv() { return base::ReadFile(resolv_).value_or("<none>"); }

  const base::Context ctx_;
  FakeRunner runner_;
  FakeInterfaces ifaces_{{{"eth0", 2}}};
  TempDir tmp_;
  std::string etc_, resolv_, backups_;
  // Declared last, so it is destroyed before the runner and the interface table it has pointers
  // to.
  std::unique_ptr<Network> net_;
};

// Render drops the comment and the nameserver line and keeps the other two, so getting this exact
// text back proves it came from the backup.
const char kOriginal[] =
    "# from the DHCP client\nnameserver 192.168.1.1\nsearch corp.example\noptions edns0\n";

TEST_F(LinuxDNSTest, FileSwitchedKeptAcrossReapplyAndRestoredExactly) {
  ASSERT_FALSE(base::WriteFileAtomic(resolv_, kOriginal, 0644));
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {A("1.1.1.1"), A("2606:4700::1111")})));
  std::string switched = Resolv();
  // One substring pins the order too: servers as given, then the kept lines, with nothing between
  // them.
  EXPECT_THAT(switched, HasSubstr("\nnameserver 1.1.1.1\nnameserver 2606:4700::1111\n"
                                  "search corp.example\noptions edns0\n"));
  EXPECT_THAT(switched, Not(HasSubstr("192.168.1.1")));
  struct stat st;
  ASSERT_EQ(::stat(resolv_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // every program must read it
  ASSERT_EQ(::stat(BackupOf("utun5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second application changes the servers, not the backup.
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {A("9.9.9.9")})));
  // The search line now comes from the file the first application wrote, since Render is fed the
  // current resolv.conf and not the backup.
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 9.9.9.9\nsearch corp.example\n"));

  // No servers are needed to remove: the interface name finds the backup, and the backup says what
  // to write.
  ASSERT_FALSE(net_->RemoveVia(ctx_, Via("utun5", {})));
  EXPECT_EQ(Resolv(), kOriginal);
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
  // A second removal finds nothing to do.
  ASSERT_FALSE(net_->RemoveVia(ctx_, Via("utun5", {})));
  EXPECT_EQ(Resolv(), kOriginal);
}

TEST_F(LinuxDNSTest, LinkAndAbsenceComeBack) {
  // A resolver daemon's link: its target is never written, the link returns.
  ASSERT_FALSE(base::MkdirAll(tmp_.path() + "/run", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(tmp_.path() + "/run/stub.conf",
                                     "nameserver 127.0.0.53\nsearch lan\n", 0644));
  // The relative target resolves from the link's own folder, etc, and has to come back as this
  // same text, not as a resolved path.
  ASSERT_EQ(::symlink("../run/stub.conf", resolv_.c_str()), 0);
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {A("1.1.1.1")})));
  struct stat st;
  // lstat, because stat would follow a link and report a regular file even if the link were still
  // there.
  ASSERT_EQ(::lstat(resolv_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 1.1.1.1\nsearch lan\n"));
  EXPECT_EQ(base::ReadFile(tmp_.path() + "/run/stub.conf").value_or(""),
            "nameserver 127.0.0.53\nsearch lan\n");
  ASSERT_FALSE(net_->RemoveVia(ctx_, Via("utun5", {})));
  // readlink writes no terminator; the zeroed array with one byte held back supplies it.
  char target[64] = {};
  ASSERT_GT(::readlink(resolv_.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../run/stub.conf");

  // No file before: none after.
  ASSERT_EQ(::unlink(resolv_.c_str()), 0);
  // The backup records the absence as a null content, and with no earlier text to keep, Render
  // gives only its header and the server.
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {A("1.1.1.1")})));
  EXPECT_EQ(Resolv(),
            "# Written by zarkel while the tunnel utun5 carries this device's "
            "traffic;\n# the settings from before come back when it closes.\n"
            "nameserver 1.1.1.1\n");
  ASSERT_FALSE(net_->RemoveVia(ctx_, Via("utun5", {})));
  EXPECT_EQ(::lstat(resolv_.c_str(), &st), -1);
}

TEST_F(LinuxDNSTest, NothingIsChangedWithoutServersOrWithoutABackup) {
  ASSERT_FALSE(base::WriteFileAtomic(resolv_, kOriginal, 0644));
  // setDNS returns on an empty server list before it takes a backup.
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {})));
  EXPECT_EQ(Resolv(), kOriginal);
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));

  // What was there cannot be read: it is not replaced, as it could not
  // come back, and the via says so.
  ASSERT_EQ(::unlink(resolv_.c_str()), 0);
  // A folder passes lstat and is no link, so ReadCurrent goes on to ReadFile and fails there, even
  // for root, whom file permissions wouldn't stop.
  ASSERT_FALSE(base::MkdirAll(resolv_, 0755));
  EXPECT_TRUE(net_->ApplyVia(ctx_, Via("utun5", {A("1.1.1.1")})));
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
}

// The daemon dies with the tunnel's servers in place; the next start puts
// the user's back, also when two tunnels had stacked their backups.
TEST_F(LinuxDNSTest, RestartAfterCrashRestores) {
  ASSERT_FALSE(base::WriteFileAtomic(resolv_, kOriginal, 0644));
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun3", {A("1.1.1.1")})));
  ASSERT_FALSE(net_->ApplyVia(ctx_, Via("utun5", {A("8.8.8.8")})));
  // The backup of utun3 holds the user's text, that of utun5 holds the file with 1.1.1.1. The
  // restore has to end with the older one, so the ages are set apart here instead of relying on
  // two writes made moments apart.
  const struct timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, BackupOf("utun3").c_str(), older, 0), 0);
  // Destroying the Network doesn't restore anything, as the next check shows, so it can stand for
  // the crash.
  net_.reset();
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 8.8.8.8"));

  auto next = New();
  ASSERT_FALSE(next->RestoreLeftoverDNS(ctx_));
  EXPECT_EQ(Resolv(), kOriginal);
  EXPECT_FALSE(base::ReadFile(BackupOf("utun3")));
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
}

TEST_F(LinuxDNSTest, BadOrUnrestorableBackups) {
  ASSERT_FALSE(base::WriteFileAtomic(resolv_, kOriginal, 0644));
  ASSERT_FALSE(base::MkdirAll(backups_));
  // One case for each way DecodeSaved refuses: text that doesn't parse, content that is neither
  // string nor null, an empty link, and neither key. The backup is deleted each time, so the next
  // start doesn't fail on it again.
  for (const char* bad : {"{", R"({"content":3})", R"({"link":""})", R"({"other":1})"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(base::WriteFileAtomic(BackupOf("utun5"), bad));
    base::Error err = net_->RestoreLeftoverDNS(ctx_);
    EXPECT_THAT(err.Message(), HasSubstr("netcfg: DNS backup " + BackupOf("utun5") + ": json: "));
    EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
    EXPECT_EQ(Resolv(), kOriginal);
  }

  // A restore that fails keeps the only copy of the user's settings.
  ASSERT_FALSE(base::WriteFileAtomic(BackupOf("utun5"), R"({"content":"nameserver 10.0.0.1\n"})"));
  // Same backup folder, but the folder of this resolv.conf doesn't exist, so the write cannot
  // succeed.
  auto broken = NewLinux({.runner = &runner_,
                          .interfaces = &ifaces_,
                          .backup_dir = backups_,
                          .resolv_conf = tmp_.path() + "/missing/resolv.conf"});
  EXPECT_THAT(broken->RestoreLeftoverDNS(ctx_).Message(), HasSubstr("missing/resolv.conf"));
  EXPECT_TRUE(base::ReadFile(BackupOf("utun5")));
  // The backup that was kept is enough for a later attempt with a path that can be written.
  ASSERT_FALSE(net_->RestoreLeftoverDNS(ctx_));
  EXPECT_EQ(Resolv(), "nameserver 10.0.0.1\n");
}

}  // namespace
}  // namespace zarkel::netcfg

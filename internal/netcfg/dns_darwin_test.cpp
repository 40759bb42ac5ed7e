// The macOS DNS settings (networksetup and the backup file) against
// recorded tool answers, driven through ApplyVia and RemoveVia.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "internal/base/files.h"
#include "internal/netcfg/fake_runner.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Follows the DNS settings of a tunnel through their life: saved and set by ApplyVia, put back by
// RemoveVia, or by RestoreLeftoverDNS after a crash. The fixture answers the commands of a normal
// run, and each test replaces or adds the answers it is about. The tests then compare the DNS
// commands and the backup file in a temporary folder. Reading the commands through DNSCalls also
// empties the list, so each comparison covers only what ran since the one before.
const Argv kFlush1 = {"dscacheutil", "-flushcache"};
// Always expected after kFlush1, and only when services were changed or restored.
const Argv kFlush2 = {"killall", "-HUP", "mDNSResponder"};

class DarwinDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    backups_ = tmp_.path() + "/state";
    net_ = NewDarwin({.runner = &runner_, .interfaces = &ifaces_, .backup_dir = backups_});
    // Only the IPv4 halves need an answer for a via to succeed; the IPv6 refusals and the
    // deletions fail in the fake and are ignored.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      runner_.On({"route", "-q", "-n", "add", "-inet", half, "-interface", "utun5"}, {});
    }
    // The listing: notice line, two enabled services, a disabled one.
    runner_.On({"networksetup", "-listallnetworkservices"},
               Output("An asterisk (*) denotes that a network service is disabled.\n"
                      "Wi-Fi\n\nEthernet\n*Thunderbolt Bridge\n"));
    // One service with an IPv4 and an IPv6 server, and below one with none, so that the backup has
    // to hold both forms.
    runner_.On({"networksetup", "-getdnsservers", "Wi-Fi"}, Output("192.168.1.1\nfd00::1\n"));
    runner_.On({"networksetup", "-getdnsservers", "Ethernet"},
               Output("There aren't any DNS Servers set on Ethernet.\n"));
    // There is no answer for the disabled Thunderbolt Bridge: a command for it would fail and show
    // up in the call list.
    for (const char* s : {"Wi-Fi", "Ethernet"}) {
      runner_.On({"networksetup", "-setdnsservers", s, "1.1.1.1", "8.8.8.8"}, {});
    }
    runner_.On(kFlush1, {});
    runner_.On(kFlush2, {});
  }

  // Has to match the name the backend gives its backup, since the tests both read files by it and
  // plant them.
  std::string BackupOf(std::string_view ifname) {
    return backups_ + "/dns-before-" + std::string(ifname) + ".json";
  }

  // The DNS commands among the calls, in order.
  std::vector<Argv> DNSCalls() {
    std::vector<Argv> out;
    for (const auto& c : runner_.calls) {
      // Routes are checked elsewhere; dropping them keeps the expected lists to DNS alone.
      if (c[0] != "route") out.push_back(c);
    }
    runner_.calls.clear();
    return out;
  }

  // No physical route is given, so no scoped default is asked for.
  const ViaConfig via_{.Interface = "utun5", .DNS = {A("1.1.1.1"), A("8.8.8.8")}};
  const base::Context ctx_;
  FakeRunner runner_;
  FakeInterfaces ifaces_{{{"en0", 4}, {"utun5", 14}}};
  TempDir tmp_;
  std::string backups_;
  // Last, so that it is destroyed before the runner and interfaces it refers to.
  std::unique_ptr<Network> net_;
};

// Applies the same via twice and removes it once. The settings that come back must be those from
// before the first call.
TEST_F(DarwinDNSTest, SetTwiceBacksUpOnceAndRemovalRestores) {
  ASSERT_FALSE(net_->ApplyVia(ctx_, via_));
  EXPECT_EQ(DNSCalls(), (std::vector<Argv>{
                            {"networksetup", "-listallnetworkservices"},
                            {"networksetup", "-getdnsservers", "Wi-Fi"},
                            {"networksetup", "-getdnsservers", "Ethernet"},
                            {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "8.8.8.8"},
                            {"networksetup", "-setdnsservers", "Ethernet", "1.1.1.1", "8.8.8.8"},
                            kFlush1,
                            kFlush2,
                        }));
  // Ethernet comes first because the keys are sorted, although the tool lists Wi-Fi first. Its
  // null stands for the sentence saying that there are no servers.
  const std::string saved = R"({"Ethernet":null,"Wi-Fi":["192.168.1.1","fd00::1"]})";
  EXPECT_EQ(base::ReadFile(BackupOf("utun5")).value_or(""), saved);
  struct stat st;
  ASSERT_EQ(::stat(BackupOf("utun5").c_str(), &st), 0);
  // Only the owner may read the file or enter the folder, and the folder was created by the
  // backend, not by the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backups_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Now the services hold the tunnel's servers; they must not become the
  // settings that a removal restores.
  runner_.On({"networksetup", "-getdnsservers", "Wi-Fi"}, Output("1.1.1.1\n8.8.8.8\n"));
  ASSERT_FALSE(net_->ApplyVia(ctx_, via_));
  EXPECT_EQ(DNSCalls(), (std::vector<Argv>{
                            {"networksetup", "-listallnetworkservices"},
                            {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "8.8.8.8"},
                            {"networksetup", "-setdnsservers", "Ethernet", "1.1.1.1", "8.8.8.8"},
                            kFlush1,
                            kFlush2,
                        }));
  // Byte for byte the first backup. The second run asked no service for its servers, as the list
  // above shows.
  EXPECT_EQ(base::ReadFile(BackupOf("utun5")).value_or(""), saved);

  // Registered only now, since these two commands belong to the restore alone; null has turned
  // into the word Empty.
  runner_.On({"networksetup", "-setdnsservers", "Ethernet", "Empty"}, {});
  runner_.On({"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1", "fd00::1"}, {});
  ASSERT_FALSE(net_->RemoveVia(ctx_, via_));
  EXPECT_EQ(DNSCalls(), (std::vector<Argv>{
                            {"networksetup", "-setdnsservers", "Ethernet", "Empty"},
                            {"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1", "fd00::1"},
                            kFlush1,
                            kFlush2,
                        }));
  // With the file gone, a later ApplyVia saves the settings afresh.
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
}

TEST_F(DarwinDNSTest, NothingToChangeMeansNoCommandAndNoBackup) {
  // No servers to set.
  ASSERT_FALSE(net_->ApplyVia(ctx_, {.Interface = "utun5"}));
  // No backup to restore: no command, not even a cache flush.
  ASSERT_FALSE(net_->RemoveVia(ctx_, via_));
  // The services cannot be listed: nothing is saved or set, and the via
  // is not put in place with the names asked elsewhere.
  runner_.On({"networksetup", "-listallnetworkservices"}, Exit1("** Error: not permitted\n"));
  // ApplyVia reports the failed listing itself, without the newline that ended the tool's output.
  EXPECT_EQ(net_->ApplyVia(ctx_, via_).Message(),
            "networksetup -listallnetworkservices: exit status 1: ** Error: not permitted");
  // Only the notice line: no service at all, and the via says so.
  runner_.On({"networksetup", "-listallnetworkservices"},
             Output("An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\n"));
  // The tool succeeds here, yet the only service is disabled, so the list is empty and the via
  // still has to fail.
  EXPECT_TRUE(net_->ApplyVia(ctx_, via_));
  // Just the two listings: the first two operations ran no DNS command, and undoing the failed
  // vias found no backup to restore.
  EXPECT_EQ(DNSCalls(), (std::vector<Argv>{{"networksetup", "-listallnetworkservices"},
                                           {"networksetup", "-listallnetworkservices"}}));
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
}

// Wi-Fi fails first and Ethernet must still be tried. The error that comes back is the one from
// setting Wi-Fi, not one from the undoing that follows.
TEST_F(DarwinDNSTest, OneFailingServiceDoesNotStopTheOthers) {
  // Takes the place of the successful answer that SetUp registered for the same command.
  runner_.On({"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "8.8.8.8"},
             Exit1("Wi-Fi is not a recognized network service.\n"));
  // Reported, and undone: the via does not stand with a service that
  // still asks its own servers.
  EXPECT_EQ(net_->ApplyVia(ctx_, via_).Message(),
            "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8: exit status 1: Wi-Fi is not a "
            "recognized network service.");
  // Checks for this one command only, because the list also holds those of the undoing.
  EXPECT_THAT(DNSCalls(), ::testing::Contains(Argv{"networksetup", "-setdnsservers", "Ethernet",
                                                   "1.1.1.1", "8.8.8.8"}));
  EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));  // restored
}

// A crash leaves backups behind under interface names the next run may
// never use again; start-up restores them all, the newest first.
TEST_F(DarwinDNSTest, LeftoverBackupsAreRestoredAtStart) {
  // Normally the backend creates the folder with its first backup; here the files are planted
  // before it has run.
  ASSERT_FALSE(base::MkdirAll(backups_));
  ASSERT_FALSE(base::WriteFileAtomic(BackupOf("utun3"), R"({"Gone":["9.9.9.9"],"Wi-Fi":null})"));
  ASSERT_FALSE(base::WriteFileAtomic(BackupOf("utun7"), R"({"Wi-Fi":["1.1.1.1"]})"));
  // Another file in the same folder, which the search for backups must leave alone.
  ASSERT_FALSE(base::WriteFileAtomic(backups_ + "/state.json", "{}"));
  // Access and modification time, 1000 seconds after the epoch, so utun3's backup is clearly the
  // older one whatever the order of writing.
  const struct timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, BackupOf("utun3").c_str(), older, 0), 0);
  // A service that has vanished since the backup: its failure is reported, but Wi-Fi in the same
  // file is still restored.
  runner_.On({"networksetup", "-setdnsservers", "Gone", "9.9.9.9"},
             Exit1("Gone is not a recognized network service.\n"));
  runner_.On({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}, {});
  runner_.On({"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"}, {});

  base::Error err = net_->RestoreLeftoverDNS(ctx_);
  EXPECT_EQ(err.Message(),
            "networksetup -setdnsservers Gone 9.9.9.9: exit status 1: Gone is not a recognized "
            "network service.");
  EXPECT_EQ(DNSCalls(), (std::vector<Argv>{
                            {"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"},
                            kFlush1,
                            kFlush2,
                            {"networksetup", "-setdnsservers", "Gone", "9.9.9.9"},
                            {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
                            kFlush1,
                            kFlush2,
                        }));
  // Removed although one of its services failed.
  EXPECT_FALSE(base::ReadFile(BackupOf("utun3")));
  EXPECT_FALSE(base::ReadFile(BackupOf("utun7")));
  EXPECT_TRUE(base::ReadFile(backups_ + "/state.json"));
  // A second start finds nothing left and succeeds.
  EXPECT_FALSE(net_->RestoreLeftoverDNS(ctx_));
  EXPECT_THAT(DNSCalls(), IsEmpty());
}

// A damaged backup is reported and removed, and the system's settings stay as they are.
TEST_F(DarwinDNSTest, UnreadableBackupIsDroppedWithoutChanges) {
  ASSERT_FALSE(base::MkdirAll(backups_));
  // Cut off in the middle, an array instead of an object, and a server that is not a string: each
  // fails at a different stage of decoding.
  for (const char* bad : {"{\"Wi-Fi\":", "[\"1.1.1.1\"]", R"({"Wi-Fi":[1]})"}) {
    SCOPED_TRACE(bad);
    // Written anew in each round, because the restore before it removed the file.
    ASSERT_FALSE(base::WriteFileAtomic(BackupOf("utun5"), bad));
    base::Error err = net_->RestoreLeftoverDNS(ctx_);
    EXPECT_THAT(err.Message(), HasSubstr("netcfg: DNS backup " + BackupOf("utun5") + ": json: "));
    EXPECT_FALSE(base::ReadFile(BackupOf("utun5")));
    // Not even a flush, since decoding fails before the first command.
    EXPECT_THAT(DNSCalls(), IsEmpty());
  }
}

// The folder is never created here, as on a first start; that is success, not an error.
TEST_F(DarwinDNSTest, BackupFolderMissingIsNothingToRestore) {
  EXPECT_FALSE(net_->RestoreLeftoverDNS(ctx_));
  EXPECT_THAT(runner_.calls, IsEmpty());
}

}  // namespace
}  // namespace zarkel::netcfg

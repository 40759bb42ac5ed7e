// The updater: version rules, the loop on a fake clock, the check and the
// download against the test control server, and the installer's command
// (macOS) through a recorded runner.
#include "internal/client/update.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/update_feature.h"
#include "internal/keys/keys.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"
#include "version.h"

namespace zarkel::client {

using namespace std::chrono_literals;

TEST(UpdateRules, Versions) {
  struct Case {
    const char* text;
    std::array<int64_t, 3> parts;
  } parts[] = {
      {"v1.2.10", {1, 2, 10}}, {" 1.2 ", {1, 2, 0}},     {"1.2.3-beta", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 0}},  {"1.2.3-rc1", {1, 2, 0}}, {"", {0, 0, 0}},
      {"x.99999999999999999999.1", {0, 0, 1}},
  };
  for (const auto& c : parts) EXPECT_EQ(versionParts(c.text), c.parts) << c.text;

  // Numbers are compared, not text, so 10 is later than 9. "1.2.3-beta" and "1.2.3" have the same
  // three parts, and neither is newer.
  struct Order {
    const char* a;
    const char* b;
    bool newer;
  } orders[] = {
      {"v1.2.10", "1.2.9", true}, {"1.2.9", "1.2.10", false}, {"1.2.3", "1.2.3", false},
      {"2.0", "1.9.9", true},     {"1.2.3-beta", "1.2.3", false},
  };
  for (const auto& c : orders) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(UpdateRules, NamesAndAddresses) {
  // The folder is dropped, and the ending is accepted in capitals and kept as written.
  EXPECT_EQ(packageName("../x/Setup.PKG"), "Setup.PKG");
  EXPECT_EQ(packageName("VeldorVrin.dmg"), "VeldorVrin.pkg");
  EXPECT_EQ(packageName(""), "VeldorVrin.pkg");
  EXPECT_EQ(packageName("x/.."), "VeldorVrin.pkg");
  // The twenty digits are put in lower case and cut to sixteen; with no digest the word "download"
  // takes their place.
  EXPECT_EQ(partPath("/u/S.pkg", "ABCDEF0123456789FFFF"), "/u/S.pkg.abcdef0123456789.part");
  EXPECT_EQ(partPath("/u/S.pkg", ""), "/u/S.pkg.download.part");

  EXPECT_EQ(rangeStart(" bytes 100-199/200 "), 100);
  // A Content-Range without a start, as servers send with a 416, has no dash and yields -1.
  EXPECT_EQ(rangeStart("bytes */200"), -1);
  EXPECT_EQ(rangeStart("items 1-2/3"), -1);
  EXPECT_EQ(downloadWhy(base::NewError("download: the server answered 503")),
            "the server answered 503");

  for (const char* ok : {"https://updates.example/latest.json", "http://127.0.0.1:8080/x",
                         "http://[::1]:80/x", "http://localhost/x"}) {
    EXPECT_FALSE(checkUpdateURL(ok)) << ok;
  }
  // In the second address the loopback number stands before the "@" and is user information; the
  // host is what follows, so http is refused.
  for (const char* bad : {"http://updates.example/latest.json", "http://127.0.0.1@evil.example/",
                          "ftp://127.0.0.1/x", "file:///tmp/x.pkg"}) {
    EXPECT_TRUE(checkUpdateURL(bad)) << bad;
  }
}

// The path holds a single quote, the one character shellQuote has to treat. The package and the
// log beside it must both be quoted.
TEST(UpdateRules, InstallerCommandQuotesThePath) {
  base::Command cmd = Installer::Command("/var/it's/update/Setup.pkg");
  ASSERT_EQ(cmd.argv.size(), 3u);
  EXPECT_EQ(cmd.argv[0], "/bin/sh");
  EXPECT_EQ(cmd.argv[1], "-c");
  EXPECT_EQ(cmd.argv[2],
            "sleep 2; /usr/sbin/installer -pkg '/var/it'\\''s/update/Setup.pkg' -target / >> "
            "'/var/it'\\''s/update/install.log' 2>&1");
  // The shell reads the quoted path back as it was.
  base::Command echo{.argv = {"/bin/sh", "-c", "printf %s " + shellQuote("a'b $(x) \"c\"")}};
  // A real shell prints the text back: $(x) is not run and the double quotes survive.
  EXPECT_EQ(base::SystemRunner().Run(base::Context(), echo).out, "a'b $(x) \"c\"");
}

namespace {

// Records the commands it is asked to run and answers with a set result.
class RecordedRunner : public base::Runner {
 public:
  base::ProcessResult Run(const base::Context&, const base::Command& cmd) override {
    // The daemon calls Run on its installer thread while the test calls Fail and Runs on its own,
    // hence the lock.
    std::lock_guard lock(mu_);
    runs_.push_back(cmd.argv);
    // Unless Fail was called, this is exit code 0 with no error, which runInstaller takes as
    // success.
    return result_;
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    result_.error = base::NewError(std::move(text));
    result_.exit_code = 1;
  }
  std::vector<std::vector<std::string>> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  base::ProcessResult result_{.exit_code = 0};
  std::vector<std::vector<std::string>> runs_;
};

// Hashes in one call with the library's SHA256, so the expected digest does not depend on
// hashFile, the code under test.
std::string sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string hex;
  for (unsigned char c : sum) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

class DaemonTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPackage = "GET /download/Setup.pkg";
  static constexpr std::string_view kManifest = "GET /download/latest.json";

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "update_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it is given the string's own writable buffer
    // and tmpl then holds the real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(fc_.Start());
    // 7919 % 26 is 15, so the letters repeat every 26 bytes. 1000 and 131072 are not multiples of
    // 26, so starting again at 0 behind a resumed part would change the content and be noticed.
    for (size_t i = 0; i < 300'000; i++) data_ += static_cast<char>('a' + (i * 7919) % 26);
    fc_.AddDownload("Setup.pkg", data_);
  }
  void TearDown() override {
    // The order matters: a held download is let go first, then the daemon ends while the server,
    // clock and runner it uses still exist, and the folder goes last.
    hold_();
    daemon_.reset();
    fc_.Stop();
    std::filesystem::remove_all(dir_);
  }

  // A daemon on the test control server; on "darwin" with the recorded
  // runner unless told otherwise.
  Daemon& Make(bool darwin = true, std::string update_url = "auto") {
    State st;
    st.ServerURL = fc_.URL();
    st.DeviceName = "desk";
    st.PrivateKey = keys::NewPrivateKey()->String();
    st.NodeToken = "token";
    st.NodeIP = "100.64.0.7";
    st.NetworkCIDR = "100.64.0.0/10";
    Config cfg;
    cfg.StateDir = dir_;
    // The daemon gets the fake clock, so pauses, ticks and deadlines pass only when a test
    // advances it.
    cfg.SkipNetcfg = true;
    cfg.Clock = &clock_;
    cfg.UpdateURL = std::move(update_url);
    cfg.Logf = log_.Sink();
    // A second call in the same test replaces the daemon, and a reference returned by the first is
    // then no longer valid.
    daemon_ = std::make_unique<Daemon>(st, cfg);
    // The recorded runner takes the installer's place, so no package is really installed.
    if (darwin) daemon_->up_->installer = Installer{.os = "darwin", .supported = true, .runner = &runner_};
    return *daemon_;
  }
  // The manifest naming our package (sha256 as given, "" for the right one).
  void Manifest(std::string version = "99.0.0", std::optional<std::string> sha = std::nullopt,
                int64_t size = -1) {
    // Without a sha argument the digest of data_ is used; a given text goes in as it is, the empty
    // one too. A negative size stands for the real one. The file name has a folder and the url is
    // empty, so packageName and the default server address are used.
    fc_.SetManifest(fmt::format(
        R"({{"version":"{}","mac":{{"file":"../x/Setup.pkg","url":"","sha256":"{}","size":{}}}}})",
        version, sha ? *sha : base::ToLower(sha256Hex(data_)),
        size < 0 ? static_cast<int64_t>(data_.size()) : size));
  }
  std::string Part() const {
    // Built by hand as partPath does it: the package name, the first sixteen hex digits and
    // ".part".
    return base::JoinPath(dir_, "update/Setup.pkg." + sha256Hex(data_).substr(0, 16) + ".part");
  }
  static void RunLoop(Daemon& d, const base::Context& ctx) { d.updateLoop(ctx); }
  static void Wake(Daemon& d) { d.up_wake_.Notify(); }
  static int64_t Watched(Daemon& d) { return d.up_->watched.load(); }
  static base::Error Install(Daemon& d) { return d.InstallUpdate(base::Context()); }
  // Joins the thread that waits for the installer.
  static void Reaped(Daemon& d) {
    // Run is called on that thread, so the recorded runs and a failure in the status are complete
    // only after this join.
    if (d.up_->installing.joinable()) d.up_->installing.join();
  }

  // Runs an installation on a thread; `pauses` retry pauses are let
  // through as they come, each once its log line (starting with `retry`)
  // is out.
  base::Error InstallThroughPauses(Daemon& d, int pauses, std::string_view retry = "") {
    base::Error err;
    // One test may install several times with the same log, so only lines added from here on
    // count.
    size_t before = log_.Count(retry);
    std::thread t([&] { err = Install(d); });
    for (int n = 1; n <= pauses; n++) {
      // downloadUpdate sets the note before it writes this line, so once the line is out the note
      // can be read.
      EXPECT_TRUE(log_.WaitFor(retry, before + n)) << log_.All();
      notes_.push_back(d.GetUpdateStatus().Note);
      // The end of the pause is worked out from the clock when the wait begins. Advancing before
      // the daemon waits would lose the step, and the pause would not end.
      clock_.BlockUntilWaiters(1);
      // Matches the growing pauses of downloadUpdate: 5 s before the second attempt, 25 s before
      // the sixth.
      clock_.Advance(n * 5s);
    }
    t.join();
    return err;
  }

  std::string dir_;
  std::string data_;
  base::FakeClock clock_;
  testing::LogLines log_;
  testing::FakeControl fc_;
  RecordedRunner runner_;
  base::CancelFunc hold_;
  std::vector<std::string> notes_;  // the note during each pause of InstallThroughPauses
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, CheckRecordsTheManifestAndItsFailures) {
  Daemon& d = Make();
  Manifest();
  auto [s, err] = d.CheckUpdate(base::Context());
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(s.Latest, "99.0.0");
  EXPECT_TRUE(s.Available);
  // The fake clock has not moved since the check, so the times are exactly equal.
  EXPECT_EQ(s.CheckedAt, clock_.Now());
  EXPECT_EQ(s.Current, zarkel::Version);
  auto req = fc_.Requests(kManifest);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Header("User-Agent"), fmt::format("VELDORVrin/{} (darwin)", zarkel::Version));

  struct Case {
    int status;
    std::string body;
    std::string want;
  } failures[] = {
      {500, "{}", "the update service answered 500"},
      {200, "not json", "the update information could not be read"},
      {200, std::string(70000, ' ') + "{}", "the update information could not be read"},
  };
  for (const auto& c : failures) {
    // Scripts the answer to the next manifest request; each case does one check and so uses up its
    // own answer.
    fc_.Script(std::string(kManifest), {.status = c.status, .body = c.body});
    auto [f, ferr] = d.CheckUpdate(base::Context());
    EXPECT_EQ(ferr.Message(), c.want);
    EXPECT_EQ(f.Error, c.want);
    EXPECT_EQ(f.Latest, "99.0.0");  // kept from the last good check
    EXPECT_TRUE(f.Available);
  }

  // Available needs a later version and a mac package: this manifest has an old version, the next
  // one only a windows entry.
  fc_.SetManifest(R"({"version":"0.0.1","mac":{"file":"a.pkg","url":"","sha256":"","size":0}})");
  EXPECT_FALSE(d.CheckUpdate(base::Context()).first.Available);
  fc_.SetManifest(R"({"version":"99.0.0","windows":{"file":"a.exe","url":"","sha256":"","size":0}})");
  EXPECT_FALSE(d.CheckUpdate(base::Context()).first.Available);

  // The manifest is fetched over https only, or from a loopback test server.
  Daemon& plain = Make(true, "http://updates.example/latest.json");
  EXPECT_NE(plain.CheckUpdate(base::Context()).second.Message().find("is not an https address"),
            std::string::npos);
}

TEST_F(DaemonTest, LinuxOffersNoInstallationAndFetchesNothing) {
  Daemon& d = Make(false);
  Manifest();
  ASSERT_FALSE(d.SetAutoUpdate(true));
  auto [s, err] = d.CheckUpdate(base::Context());
  ASSERT_FALSE(err) << err;
  // The update is shown as available although it cannot be installed, so the refusal comes from
  // the supported test in claimInstall and can name the version.
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Supported);
  EXPECT_TRUE(s.Auto);
  auto refused = Install(d);
  EXPECT_EQ(refused.Message(),
            "updates cannot be installed automatically on this system; install version 99.0.0 "
            "from the download page");
  EXPECT_EQ(d.GetUpdateStatus().Error, refused.Message());
  // The refusal comes before the download; the package was not asked for.
  EXPECT_TRUE(fc_.Requests(kPackage).empty());
}

TEST_F(DaemonTest, LoopChecksAfterNinetySecondsThenHourly) {
  Daemon& d = Make();
  Manifest("0.0.1");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread loop([&] { RunLoop(d, ctx); });
  // The loop must be waiting on the clock before time is moved, or the step would pass unseen.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(89s);
  // 89 s and 1 s make the ninety seconds before the first check.
  clock_.Advance(1s);
  ASSERT_TRUE(fc_.WaitAnswered(kManifest, 1));
  // Ticks every five minutes; the next check is the first tick an hour on.
  for (int i = 0; i < 12; i++) {
    clock_.BlockUntilWaiters(1);
    clock_.Advance(5min);
  }
  EXPECT_EQ(fc_.Requests(kManifest).size(), 1u);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(5min);
  ASSERT_TRUE(fc_.WaitAnswered(kManifest, 2));
  // A wake-up checks at once.
  Wake(d);
  ASSERT_TRUE(fc_.WaitAnswered(kManifest, 3));
  cancel();
  loop.join();
  // Counted after the join, when the loop can send nothing more.
  EXPECT_EQ(fc_.Requests(kManifest).size(), 3u);

  // Without an update address the loop ends at once.
  Daemon& off = Make(true, "");
  // Runs on the test's own thread with a context nobody cancels, so a loop that did not end would
  // hang here.
  RunLoop(off, base::Context());
}

TEST_F(DaemonTest, DownloadResumesVerifiesAndStartsTheInstaller) {
  Daemon& d = Make();
  // Published in upper case: the part file's name is in lower case and the
  // digest still matches.
  std::string upper;
  for (char c : sha256Hex(data_)) upper += static_cast<char>(std::toupper(c));
  Manifest("99.0.0", upper);
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir_, "update"), 0700));
  // The first 1000 bytes lie under the very name the daemon works out from the digest, so it
  // resumes them.
  ASSERT_FALSE(base::WriteFileAtomic(Part(), data_.substr(0, 1000), 0600));
  // A part file left by another package, which the download has to clear away.
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir_, "update/Old.pkg.0123.part"), "x"));

  ASSERT_FALSE(Install(d));
  auto reqs = fc_.Requests(kPackage);
  ASSERT_EQ(reqs.size(), 1u);
  // One request for the rest of the file; the package compared below is the kept bytes and the new
  // ones together.
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=1000-");
  std::string pkg = base::JoinPath(dir_, "update/Setup.pkg");
  EXPECT_EQ(*base::ReadFile(pkg), data_);
  EXPECT_FALSE(std::filesystem::exists(base::JoinPath(dir_, "update/Old.pkg.0123.part")));
  // Install returns once the installer thread is started, so the runs are read only after joining
  // it.
  Reaped(d);
  auto runs = runner_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], Installer::Command(pkg).argv);
  UpdateStatus s = d.GetUpdateStatus();
  // A successful run does not clear Installing, which is why the second installation below is
  // refused.
  EXPECT_TRUE(s.Installing);
  EXPECT_FALSE(s.Downloading);
  // The 1000 resumed bytes are included in the count.
  EXPECT_EQ(s.Downloaded, static_cast<int64_t>(data_.size()));

  // A second installation while one is under way is refused.
  EXPECT_EQ(Install(d).Message(), "an update is already in progress");
}

TEST_F(DaemonTest, InstallerFailureClearsInstallingAndNamesTheLog) {
  Daemon& d = Make();
  Manifest();
  runner_.Fail("exit status 1");
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  // Install succeeds although the runner fails, because the failure appears later on the waiting
  // thread and goes into the status.
  ASSERT_FALSE(Install(d));
  Reaped(d);
  UpdateStatus s = d.GetUpdateStatus();
  EXPECT_FALSE(s.Installing);
  EXPECT_EQ(s.Error, "the installer failed (exit status 1); details are in " +
                         base::JoinPath(dir_, "update/install.log"));
}

TEST_F(DaemonTest, ServerAnswersToARangeRequest) {
  // A pause belongs to each failed attempt. A 200 is used within the attempt that got it; the
  // other two delete the part file and end the attempt with an error.
  struct Case {
    const char* name;
    testing::Scripted first;  // the answer to the resumed request
    size_t requests;
    int pauses;
  } cases[] = {
      // 200: the server ignored the range; the same attempt starts over.
      {"200", {.status = 200}, 1, 0},
      // 416: the part file goes, the next attempt starts over.
      {"416", {.status = 416}, 2, 1},
      // 206 from another offset counts as a refusal too.
      {"206 elsewhere",
       {.status = 206, .body = "zz", .headers = {{"Content-Range", "bytes 5-6/300000"}}},
       2,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so the requests of the previous one must not be counted.
    fc_.ClearRequests();
    Daemon& d = Make();
    Manifest();
    ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
    ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir_, "update"), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(Part(), data_.substr(0, 1000), 0600));
    if (c.first.status == 200) c.first.body = data_;
    // Only the first request gets this answer; a later one receives the ordinary download.
    fc_.Script(std::string(kPackage), c.first);
    base::Error err =
        InstallThroughPauses(d, c.pauses, "update: download: the server could not carry on");
    ASSERT_FALSE(err) << err;
    auto reqs = fc_.Requests(kPackage);
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs.front().Header("Range"), "bytes=1000-");
    if (reqs.size() > 1) {
      // The part file is gone, so fetchInstaller sends no Range header.
      EXPECT_EQ(reqs.back().Header("Range"), "");  // started over
    }
    // In the last case the two bytes "zz" must not have reached the file, since offset 5 is not
    // the 1000 on disk.
    EXPECT_EQ(*base::ReadFile(base::JoinPath(dir_, "update/Setup.pkg")), data_);
    Reaped(d);
  }
}

TEST_F(DaemonTest, SixAttemptsThenThePartFileWaitsForTheNextTry) {
  Daemon& d = Make();
  Manifest();
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  // One answer for each of the six attempts, with five pauses between them.
  for (int i = 0; i < 6; i++) fc_.Script(std::string(kPackage), {.status = 503});
  base::Error err = InstallThroughPauses(d, 5, "update: download: the server answered 503");
  EXPECT_EQ(err.Message(),
            "the download did not finish (the server answered 503). Update now carries on where "
            "it stopped");
  EXPECT_EQ(fc_.Requests(kPackage).size(), 6u);
  UpdateStatus s = d.GetUpdateStatus();
  EXPECT_EQ(s.Error, err.Message());
  EXPECT_FALSE(s.Downloading);
  EXPECT_TRUE(runner_.Runs().empty());
  EXPECT_EQ(notes_[0], "The download stopped (the server answered 503). Trying again, 2 of 6.");
  // The last pause comes before attempt 6, so notes_[4] names it.
  EXPECT_EQ(notes_[4], "The download stopped (the server answered 503). Trying again, 6 of 6.");
  // The next installation goes on.
  ASSERT_FALSE(Install(d));
  // The scripted answers are used up and the new installation succeeds with its first request, the
  // seventh in all.
  EXPECT_EQ(fc_.Requests(kPackage).size(), 7u);
  Reaped(d);
}

TEST_F(DaemonTest, WrongSizeOrDigestIsNeverInstalled) {
  struct Case {
    const char* name;
    std::optional<std::string> sha;
    int64_t size;
    std::string want;
  } cases[] = {
      {"digest", std::string(64, '0'), -1,
       "the downloaded installer does not match the published checksum; not installed"},
      {"no digest", std::string(), -1,
       "the downloaded installer does not match the published checksum; not installed"},
      {"too short", std::nullopt, 400'000, "the download was incomplete; not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon& d = Make();
    Manifest("99.0.0", c.sha, c.size);
    ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
    // No pauses are needed: size and digest are checked after the attempts, and a mismatch is not
    // tried again.
    base::Error err = Install(d);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(d.GetUpdateStatus().Error, c.want);
    EXPECT_TRUE(runner_.Runs().empty());
  }
  // A server that sends more than the published size is cut off there.
  Daemon& d = Make();
  // The published size is also the limit of the transfer, so each attempt breaks off before
  // writing a piece that would pass 1000 bytes. In the message below 1000 bytes round to 0.0 MB.
  Manifest("99.0.0", std::nullopt, 1000);
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  base::Error err = InstallThroughPauses(d, 5, "update: download: the server sent more");
  EXPECT_EQ(err.Message(),
            "the download did not finish (the server sent more than 0.0 MB). Update now carries "
            "on where it stopped");
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST_F(DaemonTest, StalledTransferIsCancelledReportedAndResumed) {
  Daemon& d = Make();
  Manifest();
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  auto [hold, release] = base::WithCancel(base::Context());
  // Kept for TearDown, so the server's held download is let go even when an assertion ends the
  // test early.
  hold_ = release;
  fc_.StallDownload("Setup.pkg", 131072, hold);

  base::Error err;
  std::atomic<bool> finished{false};
  std::thread t([&] {
    err = Install(d);
    finished.store(true);
  });
  // Once the first part has arrived, time passes with nothing more.
  while (d.GetUpdateStatus().Downloaded < 131072) std::this_thread::yield();
  // One step of the clock at a time, each looked at by the watcher.
  while (log_.Count("update: stack traces saved") == 0) {
    // The watcher counts a tick before it judges it. Waiting for the count to rise keeps several
    // steps from merging into one tick.
    int64_t seen = Watched(d);
    // Nine seconds is the watcher's tick, so five quiet ones make up the 45 seconds of a stall.
    clock_.Advance(9s);
    // The second condition is needed because after the stall is reported the watcher looks at no
    // more ticks.
    while (Watched(d) == seen && log_.Count("update: stack traces saved") == 0) {
      std::this_thread::yield();
    }
  }
  // 131072 bytes are 0.125 MB and are written as 0.1. The line shows that the cancelled transfer
  // returned, since otherwise there would be no second attempt.
  ASSERT_TRUE(log_.WaitFor("update: no data for 45s after 0.1 MB; trying again (2 of 6)"))
      << log_.All();
  // The pause before the second attempt (the last step above may already
  // have ended it).
  while (!finished.load()) {
    // The clock is moved only when the daemon waits on it, and then by the five seconds of the
    // first pause.
    if (clock_.Waiters() > 0) {
      clock_.Advance(5s);
      break;
    }
    std::this_thread::yield();
  }
  t.join();
  ASSERT_FALSE(err) << err << "\n" << log_.All();
  auto reqs = fc_.Requests(kPackage);
  ASSERT_EQ(reqs.size(), 2u);
  // The second attempt starts at the byte where the first one stopped.
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=131072-");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(dir_, "update/Setup.pkg")), data_);

  auto report = base::ReadFile(base::JoinPath(dir_, "update-stall.txt"));
  ASSERT_TRUE(report);
  std::vector<std::string> lines;
  // Splits at line feeds; text after the last one counts as a line too, because a missing line
  // feed is taken as the end of the report.
  for (size_t at = 0, nl; at <= report->size(); at = nl + 1) {
    nl = report->find('\n', at);
    if (nl == std::string::npos) nl = report->size();
    lines.push_back(report->substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 4u);
  // The report begins with a heading of version, system and time, then the message, an empty line
  // and the stack traces.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("VELDOR Vrin {} on darwin, ", zarkel::Version)));
  EXPECT_EQ(lines[1], "The update download stopped: no data for 45s after 0.1 MB.");
  EXPECT_EQ(lines[2], "");
  struct stat st {};
  ASSERT_EQ(::stat(base::JoinPath(dir_, "update-stall.txt").c_str(), &st), 0);
  // The report may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Reaped(d);
}

TEST_F(DaemonTest, UpdateFolderMustBePrivate) {
  Daemon& d = Make();
  Manifest();
  ASSERT_FALSE(d.CheckUpdate(base::Context()).second);
  std::string folder = base::JoinPath(dir_, "update");
  ASSERT_FALSE(base::MkdirAll(folder, 0700));
  // The rights are set with chmod because the umask could take bits away from a mode given when
  // the folder is made. 0777 lets others write, so checkPrivateDir refuses.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  base::Error err = Install(d);
  EXPECT_NE(err.Message().find("is not private to the service"), std::string::npos) << err;
  // The folder is checked before the first attempt, so the server sees no request.
  EXPECT_TRUE(fc_.Requests(kPackage).empty());
}

}  // namespace zarkel::client

/*
 * Drives MacEngine with recorded command output, a clock moved by hand and a temporary folder in
 * place of the real homes and scanner folders. The fixture records answers for a healthy Mac, and
 * a test replaces the ones it is about, before or between calls to the engine. Since Status reads
 * the system log on another thread, tests call WaitForLogRead before they count log runs or look
 * for findings. MergeFindings is tested by itself on hand-made lists.
 */
#include "internal/antivirus/mac_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "internal/antivirus/fake_runner.h"
#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

// Answers are recorded and counted per argument list, so these must equal the engine's commands
// word for word.
const std::vector<std::string> kVersion = {"/usr/bin/xprotect", "version"};
const std::vector<std::string> kStatus = {"/usr/bin/xprotect", "status"};
const std::vector<std::string> kCheck = {"/usr/bin/xprotect", "check"};
const std::vector<std::string> kUpdate = {"/usr/bin/xprotect", "update"};
const std::vector<std::string> kGatekeeper = {"/usr/sbin/spctl", "--status"};
const std::vector<std::string> kSIP = {"/usr/bin/csrutil", "status"};
const std::vector<std::string> kFileVault = {"/usr/bin/fdesetup", "status"};
const std::string kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
const std::vector<std::string> kFirewall = {kFirewallTool, "--getglobalstate"};
const std::vector<std::string> kPrefs = {"/usr/bin/plutil",
                                         "-convert",
                                         "xml1",
                                         "-o",
                                         "-",
                                         "/Library/Preferences/com.apple.SoftwareUpdate.plist"};

// The predicate is written out again because the engine's constant sits in an unnamed namespace of
// its own source file. A change there has to be repeated here.
std::vector<std::string> LogArgs(const char* window) {
  return {"/usr/bin/log",
          "show",
          "--last",
          window,
          "--style",
          "ndjson",
          "--predicate",
          "subsystem == \"com.apple.XProtectFramework.PluginAPI\" && category == "
          "\"XPEvent.structured\""};
}

class MacEngineTest : public ::testing::Test {
 protected:
  // The installed version 5287 is below the offered 5290, so an update is waiting unless a test
  // changes that. Both log windows succeed with empty output, which the engine takes as a read
  // without findings.
  void SetUp() override {
    runner.Answer(kVersion, "Version: 5287\nInstalled: 2027-01-13 08:00:00 +0000\n");
    runner.Answer(kStatus, "Background scans: enabled\n");
    runner.Answer(kGatekeeper, "assessments enabled\n");
    runner.Answer(kSIP, "System Integrity Protection status: enabled.\n");
    runner.Answer(kFileVault, "FileVault is On.\n");
    runner.Answer(kFirewall, "Firewall is enabled. (State = 1)\n");
    runner.Answer(kPrefs, "<plist><dict><key>ConfigDataInstall</key><true/></dict></plist>");
    runner.Answer(kCheck, "Available: 5290\n");
    runner.Answer(LogArgs("7d"), "");
    runner.Answer(LogArgs("8h"), "");
  }

  MacOptions Options() {
    MacOptions o;
    o.dir = tmp / "av";
    o.bin_dirs = {tmp / "clamav/bin"};
    o.users = tmp / "Users";
    o.runner = &runner;
    o.clock = &clock;
    // The engine calls this function when it needs the user ID, so a test can change euid after
    // building the engine.
    o.euid = [this] { return euid; };
    o.release_listing = "http://127.0.0.1:9/latest";
    o.release_downloads = "http://127.0.0.1:9/download/";
    o.definitions_mirror = "mirror.invalid";
    o.package_signer = "Developer ID Installer: Publisher (ABCDE12345)";
    return o;
  }

  // Empty files are enough, since the engine's search only asks whether clamscan exists. Call this
  // before building the engine, because the constructor does the search.
  void InstallScanner() {
    PutFile(tmp / "clamav/bin/clamscan", "", 0755);
    PutFile(tmp / "clamav/bin/freshclam", "", 0755);
  }

  TempDir tmp;
  FakeRunner runner;
  // This is 2027-01-15 08:00:00 UTC; the dates in the recorded log lines are chosen against it.
  base::FakeClock clock{Time::Unix(1'800'000'000)};
  unsigned euid = 0;
};

TEST_F(MacEngineTest, ReadingFromRecordedAnswers) {
  MacEngine engine(Options());
  auto s = engine.Status({});
  ASSERT_TRUE(s) << s.error();
  // Without this wait the thread might not have run its command when the counts are compared, and
  // the time of the read might be taken after the clock has moved.
  engine.WaitForLogRead();
  EXPECT_EQ(s->Engine, "macOS built-in protection");
  EXPECT_EQ(s->SigVersion, "5287");
  EXPECT_TRUE(s->UpdateDue);
  EXPECT_EQ(s->Checks[0].Value, "Update waiting");
  EXPECT_EQ(s->Can, (std::vector<std::string>{"update", "firewall", "install"}));
  EXPECT_EQ(runner.Count(kCheck), 1);
  EXPECT_EQ(runner.Count(LogArgs("7d")), 1);

  // Within 6 h and 3 h neither the check nor the log runs again.
  clock.Advance(2h);
  ASSERT_TRUE(engine.Status({}));
  EXPECT_EQ(runner.Count(kCheck), 1);
  EXPECT_EQ(runner.Count(LogArgs("8h")), 0);
  // The limits are compared with "greater than", so exactly 3 h would not be enough. At 3 h 1 s
  // the log is due again, now with the shorter window, while the 6 h check is not.
  clock.Advance(1h + 1s);
  ASSERT_TRUE(engine.Status({}));
  engine.WaitForLogRead();
  EXPECT_EQ(runner.Count(LogArgs("8h")), 1);
  EXPECT_EQ(runner.Count(kCheck), 1);

  // An update asks for the offered version at the next reading.
  runner.Answer(kUpdate, "");
  // Errors convert to true, so EXPECT_FALSE means that the update succeeded.
  EXPECT_FALSE(engine.Update({}));
  ASSERT_TRUE(engine.Status({}));
  // Only 3 h 1 s have passed on the clock, so this second check comes from the update and not from
  // the 6 h limit.
  EXPECT_EQ(runner.Count(kCheck), 2);
}

TEST_F(MacEngineTest, CheckNumberOnlyFromASuccessfulRun) {
  // The text holds 9999, which would look like a newer version than 5287 if the failed run's
  // output were parsed. The last argument is the exit code.
  runner.Answer(kCheck, "xprotect: error 9999: not permitted\n", 1);
  MacEngine engine(Options());
  auto s = engine.Status({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Checks[0].Value, "Current");
  EXPECT_FALSE(s->UpdateDue);
}

TEST_F(MacEngineTest, SilentToolsFailTheReading) {
  for (const auto& argv : {kVersion, kGatekeeper, kSIP}) runner.NoStart(argv);
  // The hanging command uses up the 30 ms, so the reading has to report the deadline and not the
  // silent tools.
  runner.Hang(kStatus);
  MacEngine engine(Options());
  auto [ctx, cancel] = base::WithTimeout({}, 30ms);
  auto s = engine.Status(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error();

  // With no deadline and an unreadable answer, the reading now fails because version, Gatekeeper
  // and SIP are all unknown. FileVault and the firewall still answer, but they do not count for
  // this.
  runner.Answer(kStatus, "???");
  s = engine.Status({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "macOS's security tools did not answer");
}

TEST_F(MacEngineTest, SystemLogFindings) {
  // The event is JSON inside a JSON string, hence the escaped quotes. The threat's ID is expected
  // to come from the process name, XProtectRemediatorAdload.
  runner.Answer(
      LogArgs("7d"),
      R"({"timestamp":"2027-01-14 10:00:00.000000+0000","eventMessage":"{\"status_message\":\"ThreatDetected\",\"path\":\"/Users/a/x\"}","processImagePath":"/p/XProtectRemediatorAdload"})"
      "\n");
  MacEngine engine(Options());
  ASSERT_TRUE(engine.Status({}));
  engine.WaitForLogRead();
  // The first reading only starts the log read; the finding shows up in this second one.
  auto s = engine.Status({});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Threats.size(), 1u);
  EXPECT_EQ(s->Threats[0].ID, "xprotect-adload");
  EXPECT_TRUE(ThreatActive(s->Threats[0]));
  EXPECT_EQ(Assess(*s, clock.Now()).Level, "risk");
  auto bg = std::find_if(s->Checks.begin(), s->Checks.end(),
                         [](const control::AVCheck& c) { return c.Key == "bgscan"; });
  ASSERT_NE(bg, s->Checks.end());
  // From 10:00 on 14 January to the clock's 08:00 on the 15th is 22 h.
  EXPECT_EQ(bg->Value, "22 h ago");
}

TEST_F(MacEngineTest, FailedLogReadIsRetriedAfterFifteenMinutes) {
  runner.NoStart(LogArgs("7d"));
  MacEngine engine(Options());
  ASSERT_TRUE(engine.Status({}));
  engine.WaitForLogRead();
  // A failed read is dated 2 h 45 min back. After 14 min that makes 2 h 59 min, still under the 3
  // h limit; two more minutes make 3 h 1 min, and the log is read again.
  clock.Advance(14min);
  ASSERT_TRUE(engine.Status({}));
  EXPECT_EQ(runner.Count(LogArgs("7d")), 1);
  clock.Advance(2min);
  ASSERT_TRUE(engine.Status({}));
  engine.WaitForLogRead();
  // The window is the first one's until a read succeeds.
  EXPECT_EQ(runner.Count(LogArgs("7d")) + runner.Count(LogArgs("8h")), 2);
}

// Sets StatusID and Active together so that they agree, as MergeFindings does when it clears a
// finding.
Threat Finding(std::string id, int64_t at, bool active) {
  Threat t;
  t.ID = std::move(id);
  t.Detected = Time::Unix(at);
  t.StatusID = active ? kDetected : kRemoved;
  t.Active = active;
  return t;
}

TEST(MergeFindingsTest, DeduplicatesClearsAndKeepsTheNewest) {
  std::vector<Threat> kept = {Finding("a", 100, true), Finding("b", 100, true)};
  // Two kept and three read findings make four, because a at 100 is already there. The inactive a
  // at 200 clears it, but the inactive b at 50 is older than the active b at 100.
  MergeFindings(kept, {Finding("a", 100, true), Finding("a", 200, false), Finding("b", 50, false)});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_FALSE(ThreatActive(kept[0]));  // a cleared by a later inactive one
  EXPECT_EQ(kept[0].StatusID, kRemoved);
  EXPECT_TRUE(ThreatActive(kept[1]));  // b's inactive one is older

  std::vector<Threat> many;
  // Detection times fall from 1000 for n0 to 941 for n59, so the 50 newest are n0 to n49.
  for (int i = 0; i < 60; ++i) many.push_back(Finding("n" + std::to_string(i), 1000 - i, true));
  std::vector<Threat> none;
  MergeFindings(none, many);
  ASSERT_EQ(none.size(), kXProtectKeep);
  EXPECT_EQ(none.front().ID, "n0");
  EXPECT_EQ(none.back().ID, "n49");
  // The list grows to 51 and loses its oldest entry, n49, detected at 951. The new finding stays
  // last although it is the newest, since the order of adding is kept.
  MergeFindings(none, {Finding("newest", 5000, true)});
  ASSERT_EQ(none.size(), kXProtectKeep);
  EXPECT_EQ(none.back().ID, "newest");
  EXPECT_EQ(none[48].ID, "n48");
}

TEST_F(MacEngineTest, ActionsWithoutTheScanner) {
  MacEngine engine(Options());
  EXPECT_EQ(engine.Scan({}, "quick", "").Message(),
            "scans on request need the virus scanner: use Install the virus scanner first. macOS "
            "keeps scanning by itself in the background either way");
  EXPECT_EQ(engine.RemoveThreats({}).Message(), "macOS removes the malware it finds by itself");
  EXPECT_EQ(engine.EnableRealTime({}).Message(),
            "macOS's malware protection is switched on in System Settings, Privacy & Security");
  EXPECT_EQ(engine.Do({}, "reboot").Message(), "unknown antivirus action reboot");

  // An ordinary user is refused before anything is written, so the engine's folder must not exist
  // afterwards.
  euid = 501;
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "installing the virus scanner needs the VELDOR Vrin service, which runs with "
            "administrator rights");
  EXPECT_FALSE(std::filesystem::exists(tmp / "av"));

  // The listing is not reachable: the fallback address is downloaded, which
  // fails too, and no package is left behind.
  euid = 0;
  base::Error err = engine.Do({}, "install");
  // Only the start is compared, because the rest carries the text of the network error.
  EXPECT_TRUE(err.Message().starts_with("could not download the virus scanner: ")) << err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "av/clamav.pkg"));
}

TEST_F(MacEngineTest, InstallWithTheScannerPresentDoesNothing) {
  InstallScanner();
  MacEngine engine(Options());
  EXPECT_EQ(engine.Can(),
            (std::vector<std::string>{"update", "firewall", "quick", "full", "folder", "remove"}));
  // Comparing the number of recorded calls shows that install returns without running a single
  // command.
  size_t before = runner.Calls().size();
  EXPECT_FALSE(engine.Do({}, "install"));
  EXPECT_EQ(runner.Calls().size(), before);
}

TEST_F(MacEngineTest, Firewall) {
  std::vector<std::string> set = {kFirewallTool, "--setglobalstate", "on"};
  runner.Answer(set, "Firewall is enabled. (State = 1)\n");
  MacEngine engine(Options());
  EXPECT_FALSE(engine.Do({}, "firewall"));
  // Only the first line of the tool's output may appear in the message, so "more" must be left
  // out.
  runner.Answer(set, "Must be root to change settings.\nmore\n", 1);
  runner.Answer(kFirewall, "Firewall is disabled. (State = 0)\n");
  EXPECT_EQ(engine.Do({}, "firewall").Message(),
            "macOS kept the firewall off: Must be root to change settings. Switch it on in System "
            "Settings, Network, Firewall");
}

TEST_F(MacEngineTest, UpdateRefreshesTheScannerEvenWhenXProtectFails) {
  InstallScanner();
  PutFile(tmp / "clamav/etc/certs/x.crt", "");
  // No exit code is given, as with the successful answers above, so the text alone has to make
  // Update report a failure.
  runner.Answer(kUpdate, "xprotect update must be run as root\n");
  std::vector<std::string> fresh = {
      tmp / "clamav/bin/freshclam", "--quiet", "--config-file=" + tmp / "av/freshclam.conf",
      "--datadir=" + tmp / "av/db", "--log=" + tmp / "av/freshclam.log"};
  runner.Answer(fresh, "");
  MacEngine engine(Options());
  EXPECT_EQ(engine.Update({}).Message(),
            "macOS did not update its malware definitions: xprotect update must be run as root");
  // The scanner's definitions are fetched although the XProtect step before has failed.
  EXPECT_EQ(runner.Count(fresh), 1);
  auto conf = base::ReadFile(tmp / "av/freshclam.conf");
  ASSERT_TRUE(conf);
  EXPECT_EQ(*conf, "# Written by VELDOR Vrin; changes are overwritten.\nDatabaseDirectory " +
                       tmp / "av/db" + "\nDatabaseMirror mirror.invalid\nDatabaseOwner root\n" +
                       "Foreground yes\nCVDCertsDirectory " + tmp / "clamav/etc/certs" + "\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "av/freshclam.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  runner.Answer(kUpdate, "");
  // Now only freshclam fails, and its text is expected without the "ERROR: " prefix.
  runner.Answer(fresh, "ERROR: mirror down\n", 1);
  EXPECT_EQ(engine.Update({}).Message(), "ClamAV could not fetch virus definitions: mirror down");
}

TEST_F(MacEngineTest, ScansAskForFullDiskAccess) {
  if (::geteuid() == 0) {
    // Root reads every folder here; only the refusal texts can be checked.
    EXPECT_EQ(ErrFullDisk("/Users/a/Downloads").Message(),
              "macOS does not let VELDOR Vrin read /Users/a/Downloads yet. Open System Settings, "
              "Privacy & Security, Full Disk Access, switch on VELDOR Vrin (add it with + if it is "
              "not listed), then scan again");
    EXPECT_FALSE(Blocked(tmp.path(), 0));
    return;
  }
  InstallScanner();
  // Mode 0000 makes opening the folder fail with EACCES for the ordinary user running the test.
  // With the engine told that euid is 0, Blocked takes that for macOS's privacy protection.
  ASSERT_FALSE(base::MkdirAll(tmp / "Users/a/Downloads", 0000));
  MacEngine engine(Options());
  euid = 0;  // as the service: a refused folder is macOS's privacy protection
  EXPECT_EQ(engine.Scan({}, "quick", "").Message(),
            ErrFullDisk(tmp / "Users/a/Downloads").Message());
  ::chmod((tmp / "Users/a/Downloads").c_str(), 0700);
}

}  // namespace
}  // namespace zarkel::antivirus

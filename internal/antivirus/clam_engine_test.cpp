/*
 * Tests the engine with a fake runner and a fixed clock, on a temporary tree of programs and
 * homes, so no real scanner or updater runs. Files are put in place before an engine is built,
 * because the constructor looks for the scanner. The cases cover the derived configuration, the
 * status with and without a scanner, the three sources of definitions, and the platform's default
 * engine. An expectation that an error is false means the call succeeded.
 */
#include "internal/antivirus/clam_engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/fake_runner.h"
#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

class ClamEngineTest : public ::testing::Test {
 protected:
  ClamEngineOptions Options() {
    ClamEngineOptions o;
    o.dir = tmp / "state/antivirus";
    // The first folder never holds a scanner, so finding one shows that the search goes on to the
    // second.
    o.bin_dirs = {tmp / "empty", tmp / "bin"};
    o.homes = tmp / "home";
    o.runner = &runner;
    o.clock = &clock;
    return o;
  }
  TempDir tmp;
  FakeRunner runner;
  // This is 15 January 2027, 08:00 UTC; ages in the tests are counted back from it.
  base::FakeClock clock{Time::Unix(1'800'000'000)};
};

TEST_F(ClamEngineTest, FindsTheScannerAndItsRoots) {
  PutFile(tmp / "bin/clamscan", "", 0755);
  // Bob is created before alice, so the order expected below comes from sorting, not from
  // creation.
  PutFile(tmp / "home/bob/x", "");
  PutFile(tmp / "home/alice/x", "");
  ClamConfig c = LinuxClamConfig(Options());
  EXPECT_EQ(c.Scanner, tmp / "bin/clamscan");
  EXPECT_EQ(c.Fresh, tmp / "bin/freshclam");
  EXPECT_EQ(c.DBDir, "");
  EXPECT_EQ(c.Dir, tmp / "state/antivirus");
  // Skips the three fixed temporary folders; two homes with two folders each then fill positions 3
  // to 6.
  std::vector<std::string> quick(c.Quick.begin() + 3, c.Quick.begin() + 7);
  EXPECT_EQ(quick,
            (std::vector<std::string>{tmp / "home/alice/Downloads", tmp / "home/alice/Desktop",
                                      tmp / "home/bob/Downloads", tmp / "home/bob/Desktop"}));
  EXPECT_EQ(c.Exclude.front(), "^" + QuoteMeta(tmp / "state/antivirus"));

  ClamEngineOptions none = Options();
  none.bin_dirs = {tmp / "empty"};
  EXPECT_EQ(LinuxClamConfig(none).Scanner, "");
}

TEST_F(ClamEngineTest, ReadingWithTheScanner) {
  PutFile(tmp / "bin/clamscan", "", 0755);
  PutFile(tmp / "bin/freshclam", "", 0755);
  // The version line names no time zone. With UTC set, 11 January 08:00 is exactly four days
  // before the clock.
  setenv("TZ", "UTC", 1);
  tzset();
  // Definitions four days old.
  runner.Answer({tmp / "bin/clamscan", "--version"},
                "ClamAV 1.4.6/27850/Mon Jan 11 08:00:00 2027\n");
  ClamEngine engine(Options());
  auto s = engine.Status({});
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->Available);
  EXPECT_EQ(s->Engine, "ClamAV");
  EXPECT_EQ(s->SigVersion, "27850");
  EXPECT_TRUE(s->UpdateDue);
  EXPECT_EQ(s->Can, (std::vector<std::string>{"update", "quick", "full", "folder", "remove"}));
  ASSERT_EQ(s->Checks.size(), 2u);
  EXPECT_EQ(s->Checks[1].Value, "4 days old");
  control::AVReport r = Assess(*s, clock.Now());
  EXPECT_EQ(r.Level, "attention");
  EXPECT_EQ(r.Reasons, std::vector<std::string>{"Virus definitions are 4 days old."});
  EXPECT_TRUE(Can(&engine, "folder"));
  EXPECT_EQ(ScannerName(&engine), "ClamAV");

  // Unreadable version output: undetermined definitions, never "ok".
  runner.Answer({tmp / "bin/clamscan", "--version"}, "\x01\x02 garbage", 2);
  // The same engine is asked again: a failed version run still gives a status, with the doubt
  // shown in the definitions check.
  s = engine.Status({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Checks[1].State, "warn");
  EXPECT_EQ(s->Checks[1].Value, "Not yet");
}

TEST_F(ClamEngineTest, ReadingWithoutTheScanner) {
  // No clamscan was put in either folder, so Scanner and Fresh are both empty and even "update" is
  // not offered.
  ClamEngine engine(Options());
  auto s = engine.Status({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Can.empty());
  ASSERT_EQ(s->Checks.size(), 1u);
  EXPECT_EQ(s->Checks[0].State, "warn");
  EXPECT_EQ(Assess(*s, clock.Now()).Level, "attention");
  EXPECT_FALSE(s->UpdateDue);
  // Status must not try to run a program that is not there.
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_EQ(antivirus::Run({}, engine, "quick", "").Message(),
            "ClamAV, the scanner, is not installed on this device");
  // Here true means an error came back: both calls are refused.
  EXPECT_TRUE(engine.RemoveThreats({}));
  EXPECT_TRUE(engine.EnableRealTime({}));
  EXPECT_EQ(antivirus::Run({}, engine, "install", "").Message(),
            "unknown antivirus action \"install\"");
}

// Definition updates come from the updater's own configuration, from a
// mirror the device is given, or from nowhere (tests and demos never reach a
// public mirror).
TEST_F(ClamEngineTest, DefinitionsMirror) {
  PutFile(tmp / "bin/clamscan", "", 0755);
  PutFile(tmp / "bin/freshclam", "", 0755);
  // Answers every command with a default result, so an update succeeds without a real process.
  runner.Otherwise([](const base::Command&) { return base::ProcessResult{}; });
  const std::string conf = tmp / "state/antivirus/freshclam.conf";
  // The slash binds tighter than the plus, so the path is joined before the prefix is added.
  const std::string log = "--log=" + tmp / "state/antivirus/freshclam.log";

  ClamEngine system(Options());
  EXPECT_FALSE(system.Update({}));
  // With no mirror given, no --config-file is passed and the updater falls back on its own
  // configuration.
  EXPECT_EQ(runner.Calls().back(),
            (std::vector<std::string>{tmp / "bin/freshclam", "--quiet", log}));

  ClamEngineOptions off = Options();
  off.definitions_mirror = "";
  // Counted before the refused update, to show that the refusal comes before any program is
  // started.
  size_t calls = runner.Calls().size();
  EXPECT_EQ(ClamEngine(off).Update({}).Message(),
            "virus definition updates are off on this device: no mirror is set");
  EXPECT_EQ(runner.Calls().size(), calls);

  ClamEngineOptions own = Options();
  own.definitions_mirror = "defs.test";
  EXPECT_FALSE(ClamEngine(own).Update({}));
  EXPECT_EQ(runner.Calls().back(), (std::vector<std::string>{tmp / "bin/freshclam", "--quiet",
                                                             "--config-file=" + conf, log}));
  auto written = base::ReadFile(conf);
  ASSERT_TRUE(written);
  // The line breaks on both sides make sure the mirror stands on a line of its own.
  EXPECT_NE(written->find("\nDatabaseMirror defs.test\n"), std::string::npos) << *written;
}

TEST(DefaultEngine, NamesItselfAndTouchesNothing) {
  TempDir tmp;
  std::unique_ptr<Engine> e = Default(tmp.path());
  ASSERT_TRUE(e);
#ifdef __APPLE__
  EXPECT_EQ(NameOf(e.get()), "macOS built-in protection");
#else
  EXPECT_EQ(NameOf(e.get()), "ClamAV");
  // Default returns the general interface; the cast reaches the scanner's configuration to check
  // its folder.
  auto* clam = dynamic_cast<ClamEngine*>(e.get());
  ASSERT_NE(clam, nullptr);
  EXPECT_EQ(clam->clam().Config().Dir, tmp / "antivirus");
#endif
  // Building and naming an engine must leave no state file behind; Clam reads and writes its state
  // only once a method needs it.
  EXPECT_FALSE(base::ReadFile(tmp / "antivirus/clam.json"));
}

}  // namespace
}  // namespace zarkel::antivirus

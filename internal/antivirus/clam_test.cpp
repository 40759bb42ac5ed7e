/*
 * Tests for reading ClamAV's output and for the Clam class, which scans folders, holds infected
 * files in a quarantine, removes them and fetches virus definitions. The first tests feed plain
 * strings and ages to the text functions. The rest use the ClamTest fixture: a temporary home, a
 * fake clock, and a fake runner that replies with a prepared result or else with FakeScan, which
 * looks for the word EVIL in the real files. Scans therefore move real files, and the tests
 * compare the returned error, the records from State() and what is left on disk.
 */
#include "internal/antivirus/clam.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/antivirus/fake_runner.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three of the lines count as findings. A clean file, an empty path and a line without a ": "
// separator are skipped, and the reading stops at the line longer than 1 << 20 bytes, so
// "/a/after" is not reported even though its own line is well formed.
TEST(ParseClamFound, Lines) {
  std::string long_line(1 << 20, 'x');
  std::string out =
      "/a/b.txt: Eicar-Test FOUND\r\n"
      "/a/c: d.txt: Sig.UNOFFICIAL FOUND\n"
      "/a/clean.txt: OK\n"
      ": NoPath FOUND\n"
      "/a/e FOUND\n"
      "\n"
      "/a/last: Last FOUND\n" +
      long_line + "x: Long FOUND\n/a/after: After FOUND\n";
  std::vector<ClamFinding> got = ParseClamFound(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/a/b.txt");
  EXPECT_EQ(got[0].name, "Eicar-Test");
  // The split is made at the last ": ", so a path may itself contain that pair of characters.
  EXPECT_EQ(got[1].path, "/a/c: d.txt");
  EXPECT_EQ(got[1].name, "Sig.UNOFFICIAL");
  EXPECT_EQ(got[2].path, "/a/last");
}

TEST(ParseClamVersion, Forms) {
  // The dates below name no time zone, so the zone is pinned to UTC to make the expected Unix
  // seconds hold on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::string out, engine, sigs;
    int64_t date;
  };
  // The rows cover one- and two-digit days with either padding, a date that does not parse (the
  // signature number is kept, the date stays zero), an engine without definitions, and a warning
  // line in front whose "LibClamAV" must not be taken for the version. Where no digit follows the
  // word, the result stays empty.
  std::vector<Case> cases = {
      {"ClamAV 1.4.6/27850/Mon Dec 14 08:23:00 2026\n", "1.4.6", "27850", 1797236580},
      {"ClamAV 1.0.7/27000/Tue Dec  1 08:23:00 2026", "1.0.7", "27000", 1796113380},
      {"ClamAV 1.0.7/27000/Tue Dec 1 08:23:00 2026", "1.0.7", "27000", 1796113380},
      {"ClamAV 1.0.7/27000/yesterday", "1.0.7", "27000", 0},
      {"ClamAV 1.4.6\n", "1.4.6", "", 0},
      {"LibClamAV Warning: x\nClamAV   0.103.11/26000/Fri Jan  5 10:00:00 2024 \n", "0.103.11",
       "26000", 1704448800},
      {"ClamAV version unknown\n", "", "", 0},
      {"garbage \xff\xfe", "", "", 0},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ClamVersion v = ParseClamVersion(c.out);
    EXPECT_EQ(v.engine, c.engine);
    EXPECT_EQ(v.sigs, c.sigs);
    // A zero date is compared as 0, the value the rows use for "no date".
    EXPECT_EQ(v.date.IsZero() ? 0 : v.date.Unix(), c.date);
  }
}

// Two limits are independent here: an update is due once the definitions are older than 24 hours,
// while the check still says "Current" until they are older than 3 days. The "36 h" row sits
// between the two, so it is "ok" and due at once.
TEST(ClamChecks, DefinitionsAge) {
  const Time now = Time::Unix(1'800'000'000);
  struct Case {
    std::string name;
    bool installed;
    ClamVersion v;
    std::vector<control::AVCheck> checks;
    bool due;
  };
  // Builds a version whose definitions are exactly the given age at the fixed time `now`.
  auto at = [&](Duration age) { return ClamVersion{"1.4.6", "27850", now.Add(-age)}; };
  const control::AVCheck scanner{"scanner", "Virus scanner", "ok", "ClamAV 1.4.6", ""};
  std::vector<Case> cases = {
      {"not installed",
       false,
       {},
       {{"scanner", "Virus scanner", "info", "Not installed", ""}},
       false},
      {"fresh",
       true,
       at(2h),
       {scanner, {"definitions", "Virus definitions", "ok", "Current", ""}},
       false},
      {"36 h",
       true,
       at(36h),
       {scanner, {"definitions", "Virus definitions", "ok", "Current", ""}},
       true},
      {"4 days",
       true,
       at(96h),
       {scanner,
        {"definitions", "Virus definitions", "warn", "4 days old",
         "Virus definitions are 4 days old."}},
       true},
      {"15 days",
       true,
       at(15 * 24h),
       {scanner,
        {"definitions", "Virus definitions", "bad", "15 days old",
         "Virus definitions are 15 days old."}},
       true},
      {"no definitions",
       true,
       {"", "", {}},
       {{"scanner", "Virus scanner", "ok", "ClamAV", ""},
        {"definitions", "Virus definitions", "warn", "Not yet",
         "ClamAV's virus definitions have not been downloaded yet. Use Update virus definitions, "
         "or wait a few minutes after installing."}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [checks, due] = ClamChecks(c.installed, c.v, now);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(due, c.due);
  }
}

// Pins the edges of the small text functions: 59 minutes is still "just now", 47 h 59 min is cut
// down to 47 hours, and 48 hours is the first value told in days. FirstError needs the blank after
// "ERROR:" and is case-sensitive.
TEST(ClamText, Helpers) {
  EXPECT_EQ(AgoShort(59min), "just now");
  EXPECT_EQ(AgoShort(47h + 59min), "47 h ago");
  EXPECT_EQ(AgoShort(48h), "2 days ago");
  EXPECT_EQ(FirstError("LibClamAV Error: x\n  ERROR: Can't open file\nERROR: second"),
            "Can't open file");
  EXPECT_EQ(FirstError("ERROR:no blank\nerror: lower"), "");
  EXPECT_EQ(OneLine("  \n first line \r\nsecond"), "first line");
  EXPECT_EQ(LastLine("a\nb\n last \n\n"), "last");
  EXPECT_EQ(QuoteMeta("/var/lib/a.b/q+[x]"), "/var/lib/a\\.b/q\\+\\[x\\]");
  EXPECT_EQ(SHA256Hex("abc", 12), "ba7816bf8f01");
}

// A scanner that finds every file holding "EVIL" under the paths it is given.
base::ProcessResult FakeScan(const base::Command& cmd) {
  std::string out;
  for (size_t i = 1; i < cmd.argv.size(); ++i) {
    const std::string& arg = cmd.argv[i];
    // Skips the options and the "--" that ends them, so what remains are the paths to scan.
    if (arg.starts_with("-")) continue;
    auto infected = [&](const fs::path& p) {
      auto text = base::ReadFile(p.string());
      // The status is taken of the entry itself and not of a link's target, so a symbolic link to
      // an infected file is not reported.
      if (fs::is_regular_file(fs::symlink_status(p)) && text &&
          text->find("EVIL") != std::string::npos) {
        out += p.string() + ": Fake.Sig FOUND\n";
      }
    };
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::recursive_directory_iterator(arg)) infected(e.path());
    } else {
      infected(arg);
    }
  }
  // Follows clamscan's exit codes: 1 when something was found, 0 when nothing was.
  return Exited(out, out.empty() ? 0 : 1);
}

class ClamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two programs are empty files; they have to exist for Clam to count them as installed,
    // but the fake runner answers in their place.
    PutFile(tmp / "bin/clamscan", "", 0755);
    PutFile(tmp / "bin/freshclam", "", 0755);
    ASSERT_FALSE(base::MkdirAll(root, 0755));
    // Answers the commands a test has not prepared, above all the second scan of a single reported
    // file that comes before it is held.
    runner.Otherwise(FakeScan);
  }

  ClamConfig Config() {
    ClamConfig c;
    c.Scanner = tmp / "bin/clamscan";
    c.Fresh = tmp / "bin/freshclam";
    c.Dir = tmp / "av";
    // The missing folder and the repeated root are deliberate: ScanArgv expects one root, so both
    // must be dropped before the command is built.
    c.Quick = {root, tmp / "missing", root};
    c.Full = {root};
    c.Exclude = {"^/x"};
    // With no nice program the command starts with the scanner itself, as ScanArgv expects.
    c.Nice = "";
    return c;
  }

  // The exact command of a folder scan. Prepared answers are matched to it, so the order of the
  // options matters; the quarantine's exclusion is at index 6, which Outcomes replaces when it
  // uses another directory. The quarantine is excluded so that held files are not found again, and
  // "--" keeps a path from being read as an option.
  std::vector<std::string> ScanArgv(const std::string& scan_root) {
    return {tmp / "bin/clamscan",
            "--recursive",
            "--infected",
            "--no-summary",
            "--max-filesize=200M",
            "--max-scansize=400M",
            "--exclude-dir=" + QuoteMeta(tmp / "av/quarantine"),
            "--exclude-dir=^/x",
            "--",
            scan_root};
  }

  // Must stay the first field: root is built from it, and members are initialised in the order
  // they are declared.
  TempDir tmp;
  std::string root = tmp / "home";
  FakeRunner runner;
  base::FakeClock clock{Time::Unix(1'800'000'000)};
};

// Follows two infected files through a whole scan: the command, the records, the held files, the
// saved state and the list made for display.
TEST_F(ClamTest, ScanHoldsWhatItFinds) {
  PutFile(root + "/a.txt", "EVIL one");
  PutFile(root + "/sub/b.txt", "EVIL two");
  PutFile(root + "/clean.txt", "fine");
  Clam clam(Config(), runner, clock);
  ASSERT_FALSE(clam.Scan({}, "quick", ""));

  // The first call is the folder scan; the calls after it scan the reported files one at a time.
  EXPECT_EQ(runner.Calls().front(), ScanArgv(root));
  ClamState st = clam.State();
  ASSERT_EQ(st.threats.size(), 2u);
  EXPECT_EQ(st.quick, clock.Now().UTC());
  EXPECT_TRUE(st.full.IsZero());
  for (size_t i = 0; i < 2; ++i) {
    const ClamFound& f = st.threats[i];
    EXPECT_EQ(f.status, kClamHeld);
    EXPECT_EQ(f.at, st.quick);
    EXPECT_EQ(base::Dir(f.held), tmp / "av/quarantine");
    // A held name is made of the time in nanoseconds, the finding's index within the scan and the
    // first 12 hex digits of the path's hash. The index and hash keep names apart when several
    // files are held at the same instant.
    EXPECT_EQ(base::Base(f.held),
              fmt::format("{}-{}-{}.held", clock.Now().UnixNano(), i, SHA256Hex(f.path, 12)));
    struct stat sb;
    ASSERT_EQ(::stat(f.held.c_str(), &sb), 0);
    // No permission bits are left, so the held file can't be run or opened by an ordinary user.
    EXPECT_EQ(sb.st_mode & 07777, 0u);
    EXPECT_FALSE(fs::exists(f.path));
  }
  EXPECT_TRUE(fs::exists(root + "/clean.txt"));

  // The state file holds the same records.
  auto text = base::ReadFile(tmp / "av/clam.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  \"threats\": [\n"), std::string::npos) << *text;
  // A second object on the same directory has to read its records from the file, which shows that
  // they survive a restart.
  Clam again(Config(), runner, clock);
  EXPECT_EQ(again.State().threats, st.threats);

  ClamThreats threats = clam.Threats();
  ASSERT_EQ(threats.threats.size(), 2u);
  EXPECT_EQ(threats.quick, st.quick);
  // Threats() lists the newest first, the reverse of the order in State(), so index 0 here matches
  // index 1 there.
  const Threat& newest = threats.threats[0];  // the last record
  EXPECT_EQ(newest.Resources, std::vector<std::string>{"file:_" + st.threats[1].path});
  // "clam-" is 5 characters and the hash adds 10.
  EXPECT_EQ(newest.ID.size(), 15u);
  EXPECT_EQ(newest.StatusID, kClamHeld);
  EXPECT_FALSE(newest.Active);
  EXPECT_EQ(newest.ID, ClamThreat(st.threats[1]).ID);
  EXPECT_NE(newest.ID, threats.threats[1].ID);
}

// With a nice program set, the command is prefixed by it and "-n 10", and a database directory
// adds its own option. A full scan sets the full time and leaves the quick one unset.
TEST_F(ClamTest, ScannerRunsNicedWhenNiceExists) {
  ClamConfig c = Config();
  c.Nice = tmp / "bin/freshclam";  // any existing file stands for nice
  c.DBDir = tmp / "db";
  Clam clam(c, runner, clock);
  ASSERT_FALSE(clam.Scan({}, "full", ""));
  std::vector<std::string> argv = runner.Calls().front();
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{c.Nice, "-n", "10", c.Scanner}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--database=" + c.DBDir), argv.end());
  EXPECT_FALSE(clam.State().full.IsZero());
  EXPECT_TRUE(clam.State().quick.IsZero());
}

// A scanner's output is not trusted: no line may make it move or delete a
// file that it does not report again when scanned alone, that lies outside
// the scan, or that is reached through a link.
TEST_F(ClamTest, ReportedPathsAreCheckedBeforeHolding) {
  // The victims hold clean text, so a second scan doesn't confirm them; outside/evil really is
  // infected, so there it is the link on the way, and not the content, that has to stop the move.
  PutFile(tmp / "outside/victim", "precious");
  PutFile(root + "/victim", "precious");
  PutFile(root + "/x/infected", "EVIL");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/link").c_str()), 0);
  PutFile(tmp / "outside/evil", "EVIL");
  std::string out;
  // In order: a clean file outside the root, a clean file inside it, a path leaving the root by
  // "..", a relative path, a file behind a linked folder, the link itself, a path that doesn't
  // exist, a folder that contains an infected file, and a path with a doubled slash.
  for (std::string p : {tmp / "outside/victim", root + "/victim", root + "/../outside/victim",
                        std::string("home/victim"), root + "/link/evil", root + "/link",
                        root + "/missing", root + "/x", root + "//victim"}) {
    out += p + ": Fake.Sig FOUND\n";
  }
  // A real finding named twice is held once.
  out += root + "/x/infected: Fake.Sig FOUND\n" + root + "/x/infected: Fake.Sig FOUND\n";
  // Only the folder scan gets this made-up output. The scans of single files still go to FakeScan,
  // which tells the truth about their content.
  runner.Answer(ScanArgv(root), out, 1);
  Clam clam(Config(), runner, clock);
  // Lines it cannot confirm make the scan incomplete; what it confirms is
  // held all the same.
  EXPECT_TRUE(base::Is(clam.Scan({}, "folder", root), ErrScanIncomplete));
  ASSERT_EQ(clam.State().threats.size(), 1u);
  EXPECT_EQ(clam.State().threats[0].path, root + "/x/infected");
  EXPECT_EQ(clam.State().threats[0].status, kClamHeld);
  EXPECT_EQ(*base::ReadFile(tmp / "outside/victim"), "precious");
  EXPECT_EQ(*base::ReadFile(root + "/victim"), "precious");
  EXPECT_TRUE(fs::exists(tmp / "outside/evil"));
  // Removing afterwards must not reach the refused paths either, since no record was made for
  // them.
  ASSERT_FALSE(clam.Remove({}));
  EXPECT_TRUE(fs::exists(root + "/victim"));
}

// The file is moved into the quarantine on the same volume by a rename, on
// another (a memory file system, when there is one) by a copy. When it is
// swapped after it was confirmed and before the move, what took its place
// is neither moved nor has its mode changed.
TEST_F(ClamTest, MoveIntoTheQuarantine) {
  struct Case {
    std::string name;
    // Replaces the infected file by something else; null leaves it alone.
    std::function<void(const std::string& evil, const std::string& victim)> swap;
  };
  std::vector<Case> cases = {
      {"nothing swapped", nullptr},
      {"hard link to another file",
       [](const std::string& evil, const std::string& victim) {
         ASSERT_EQ(::unlink(evil.c_str()), 0);
         ASSERT_EQ(::link(victim.c_str(), evil.c_str()), 0);
       }},
      {"another file",
       [](const std::string& evil, const std::string&) { PutFile(evil, "the user's own", 0644); }},
      {"a second link made",
       [](const std::string& evil, const std::string&) {
         ASSERT_EQ(::link(evil.c_str(), (evil + "-also").c_str()), 0);
       }},
      {"symbolic link",
       [](const std::string& evil, const std::string& victim) {
         ASSERT_EQ(::unlink(evil.c_str()), 0);
         ASSERT_EQ(::symlink(victim.c_str(), evil.c_str()), 0);
       }},
  };
  // The empty string stands for the test's own temporary directory. Shared memory is added when it
  // is on a different device, because a rename can't cross devices and the copying path would
  // otherwise go untested.
  std::vector<std::string> volumes = {""};
  std::string shm = "/dev/shm/zarkel-av-XXXXXX";
  struct stat a, b;
  if (::stat("/dev/shm", &b) == 0 && ::stat(tmp.path().c_str(), &a) == 0 && a.st_dev != b.st_dev &&
      ::mkdtemp(shm.data()) != nullptr) {
    volumes.push_back(shm);
  }
  for (const auto& volume : volumes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (volume.empty() ? "" : " across volumes"));
      TempDir dir;
      const std::string evil = dir / "home/evil", victim = dir / "victim";
      PutFile(evil, "EVIL");
      PutFile(victim, "precious", 0644);
      FakeRunner r;
      r.Otherwise([&](const base::Command& cmd) {
        base::ProcessResult res = FakeScan(cmd);
        // The scan of a single file has no --recursive, which tells it from the folder scan. The
        // answer is worked out before the swap, so the scanner says "infected" about a file that
        // is no longer the one at that path.
        bool alone = std::find(cmd.argv.begin(), cmd.argv.end(), "--recursive") == cmd.argv.end();
        if (alone && cmd.argv.back() == evil && c.swap) c.swap(evil, victim);
        return res;
      });
      ClamConfig config = Config();
      // The shared-memory volume outlives a single case, so the case's index is added to give each
      // one a fresh state and quarantine.
      config.Dir = (volume.empty() ? dir.path() : volume) + "/av-" + std::to_string(&c - &cases[0]);
      config.Quick = {dir / "home"};
      Clam clam(config, r, clock);
      // A file that could not be moved is no error of the scan; it is recorded as found in place.
      ASSERT_FALSE(clam.Scan({}, "quick", ""));
      ClamState st = clam.State();
      ASSERT_EQ(st.threats.size(), 1u);
      struct stat sb;
      if (!c.swap) {
        EXPECT_EQ(st.threats[0].status, kClamHeld);
        EXPECT_FALSE(fs::exists(evil));
        ASSERT_EQ(::stat(st.threats[0].held.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0u);
        continue;
      }
      EXPECT_EQ(st.threats[0].status, kClamFound);
      // Looks at the entry itself without following it, so the case that leaves a symbolic link is
      // judged by the link.
      EXPECT_TRUE(fs::exists(fs::symlink_status(evil)));
      EXPECT_TRUE(fs::is_empty(config.Dir + "/quarantine"));
      ASSERT_EQ(::stat(victim.c_str(), &sb), 0);
      // In the hard link case evil and victim are the same file, so a change of mode made through
      // evil would show up here as something other than 0644.
      EXPECT_EQ(sb.st_mode & 07777, 0644u);
      EXPECT_EQ(*base::ReadFile(victim), "precious");
    }
  }
  // This directory is not inside a TempDir, so it has to be deleted by hand.
  if (volumes.size() > 1) fs::remove_all(volumes[1]);
}

// How the scanner's exit code, output and death become an error, held files and a scan time.
// Findings are held even when the scan fails, but the time is set only when Scan succeeds. Exit
// code 2 fails the scan only if there is an error line and no finding; exit code 1 must come with
// findings that can all be confirmed.
TEST_F(ClamTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&, const std::vector<std::string>&)> answer;
    std::string error;  // empty: success
    size_t held;
    bool timed;  // the quick scan's time is set
  };
  const std::string found = root + "/a: Fake.Sig FOUND\n";
  std::vector<Case> cases = {
      {"exit 2 with an error line",
       [](FakeRunner& r, auto argv) { r.Answer(argv, "", 2, "LibClamAV x\nERROR: Can't open\n"); },
       "ClamAV could not scan: Can't open", 0, false},
      {"exit 2 with findings",
       [&](FakeRunner& r, auto argv) { r.Answer(argv, found, 2, "ERROR: Can't open\n"); }, "", 1,
       true},
      {"exit 2 without an error line", [](FakeRunner& r, auto argv) { r.Answer(argv, "", 2); }, "",
       0, true},
      {"exit 1 without findings", [](FakeRunner& r, auto argv) { r.Answer(argv, "junk\n", 1); },
       ErrScanIncomplete.Message(), 0, false},
      // A name with a line break: the finding's line holds only its end.
      {"exit 1 with a finding that names no file",
       [&](FakeRunner& r, auto argv) { r.Answer(argv, root + "/new\nline: Fake.Sig FOUND\n", 1); },
       ErrScanIncomplete.Message(), 0, false},
      {"exit 1 with a finding and one that names no file",
       [&](FakeRunner& r, auto argv) { r.Answer(argv, found + "line: Fake.Sig FOUND\n", 1); },
       ErrScanIncomplete.Message(), 1, false},
      {"killed", [](FakeRunner& r, auto argv) { r.Killed(argv, SIGKILL); },
       "ClamAV could not scan: signal: killed", 0, false},
      {"killed after a finding", [&](FakeRunner& r, auto argv) { r.Killed(argv, SIGTERM, found); },
       "ClamAV could not scan: signal: terminated", 1, false},
      {"not started", [](FakeRunner& r, auto argv) { r.NoStart(argv); },
       "ClamAV could not start: fork/exec " + tmp / "bin/clamscan" + ": no such file or directory",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Written anew for each case, since a case that holds the file takes it away.
    PutFile(root + "/a", "EVIL");
    FakeRunner r;
    r.Otherwise(FakeScan);
    ClamConfig config = Config();
    config.Dir = dir / "av";
    std::vector<std::string> argv = ScanArgv(root);
    // The quarantine is in this case's own directory, so its exclusion has to be changed or the
    // prepared answer would not match the command.
    argv[6] = "--exclude-dir=" + QuoteMeta(dir / "av/quarantine");
    c.answer(r, argv);
    Clam clam(config, r, clock);
    base::Error err = clam.Scan({}, "quick", "");
    EXPECT_EQ(err ? err.Message() : "", c.error);
    ClamState st = clam.State();
    EXPECT_EQ(st.threats.size(), c.held);
    EXPECT_EQ(!st.quick.IsZero(), c.timed);
    // With no finding and no scan time there is nothing to record, so no state file may appear.
    if (c.held == 0 && !c.timed) {
      EXPECT_FALSE(fs::exists(dir / "av/clam.json"));
    }
  }
}

// A scan stopped by its deadline reports that error, writes no state and leaves the infected file
// where it was.
TEST_F(ClamTest, TimeLimitLeavesTheStateAlone) {
  PutFile(root + "/a", "EVIL");
  runner.Hang(ScanArgv(root));
  Clam clam(Config(), runner, clock);
  auto [ctx, cancel] = base::WithTimeout({}, 20ms);
  base::Error err = clam.Scan(ctx, "quick", "");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err;
  EXPECT_FALSE(fs::exists(tmp / "av/clam.json"));
  EXPECT_TRUE(fs::exists(root + "/a"));
}

TEST_F(ClamTest, RootsAndRefusals) {
  ClamConfig c = Config();
  // An empty entry and a missing folder are both dropped, which leaves no root at all.
  c.Quick = {"", tmp / "missing"};
  Clam none(c, runner, clock);
  EXPECT_EQ(none.Scan({}, "quick", "").Message(), "there is nothing to scan");
  PutFile(root + "/file", "x");
  // A plain file is refused with the same words as a path that doesn't exist.
  EXPECT_EQ(none.Scan({}, "folder", root + "/file").Message(),
            "that folder does not exist on this device");
  EXPECT_EQ(none.Scan({}, "folder", tmp / "nowhere").Message(),
            "that folder does not exist on this device");
  c.Scanner = tmp / "bin";  // a folder is not the scanner
  Clam missing(c, runner, clock);
  EXPECT_FALSE(missing.Installed());
  EXPECT_EQ(missing.Scan({}, "quick", "").Message(),
            "ClamAV, the scanner, is not installed on this device");
  // Each refusal above comes before a command is started.
  EXPECT_TRUE(runner.Calls().empty());
}

// Writes a state of n held findings (held files made in the quarantine),
// found one minute apart ending at `last`.
void WriteState(const ClamConfig& c, size_t n, Time last) {
  ClamState st;
  for (size_t i = 0; i < n; ++i) {
    ClamFound f;
    f.name = "Old.Sig";
    f.path = "/old/" + std::to_string(i);
    f.held = c.Dir + "/quarantine/" + std::to_string(i) + ".held";
    // Record 0 is the oldest. With n = 2 the times are last minus one minute and last itself.
    f.at = last.Add(-Duration(std::chrono::minutes(n - 1 - i))).UTC();
    f.status = kClamHeld;
    PutFile(f.held, "x", 0);
    st.threats.push_back(f);
  }
  PutFile(c.Dir + "/clam.json", base::json::EncodeIndent(st), 0600);
}

// Trimming the records never deletes a held file nor forgets a file found
// in place: only records of files already removed are dropped, oldest
// first.
TEST_F(ClamTest, TrimmingKeepsEveryHeldFile) {
  ClamConfig c = Config();
  WriteState(c, 99, clock.Now());
  {
    // Two of the old records are of files already removed.
    auto text = base::ReadFile(c.Dir + "/clam.json");
    auto st = base::json::Decode<ClamState>(*text);
    ASSERT_TRUE(st);
    // Turns the two records into what a removal leaves behind: no held file, an empty held path
    // and the removed status.
    for (size_t i : {size_t{3}, size_t{5}}) {
      (void)::unlink(st->threats[i].held.c_str());
      st->threats[i].held.clear();
      st->threats[i].status = kClamRemoved;
    }
    PutFile(c.Dir + "/clam.json", base::json::EncodeIndent(*st), 0600);
  }
  for (int i = 0; i < 3; ++i) PutFile(root + "/f" + std::to_string(i), "EVIL");
  Clam clam(c, runner, clock);
  ASSERT_FALSE(clam.Scan({}, "quick", ""));
  ClamState st = clam.State();
  ASSERT_EQ(st.threats.size(), kClamKeep);
  for (const auto& f : st.threats) EXPECT_NE(f.status, kClamRemoved) << f.path;
  // The oldest record is still of a held file, so it stays at the front although it is older than
  // the two that were dropped.
  EXPECT_EQ(st.threats.front().path, "/old/0");
  for (int i : {0, 1, 2, 4}) EXPECT_TRUE(fs::exists(c.Dir + "/quarantine/" + std::to_string(i) + ".held"));

  // With nothing left to drop, the records grow beyond the count.
  PutFile(root + "/g", "EVIL");
  ASSERT_FALSE(clam.Scan({}, "quick", ""));
  // All 100 records are of held files now, so the new one makes 101.
  EXPECT_EQ(clam.State().threats.size(), kClamKeep + 1);
  EXPECT_TRUE(fs::exists(c.Dir + "/quarantine/0.held"));
}

// More findings in one scan than records are kept: every one is taken away
// and stays held.
TEST_F(ClamTest, EveryFindingOfALargeScanIsTakenAway) {
  const size_t n = kClamKeep + 5;
  for (size_t i = 0; i < n; ++i) PutFile(root + "/f" + std::to_string(i), "EVIL");
  Clam clam(Config(), runner, clock);
  ASSERT_FALSE(clam.Scan({}, "quick", ""));
  EXPECT_TRUE(fs::is_empty(root));
  ClamState st = clam.State();
  ASSERT_EQ(st.threats.size(), n);
  for (const auto& f : st.threats) EXPECT_EQ(f.status, kClamHeld);
  // The index in the held name runs on past the number of records kept, up to n - 1 for the last
  // finding.
  EXPECT_TRUE(base::Base(st.threats.back().held)
                  .starts_with(fmt::format("{}-{}-", clock.Now().UnixNano(), n - 1)));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "av/quarantine"), {}),
            static_cast<ptrdiff_t>(n));
}

// The limit is strict. After the clock moves on 30 days, record 0 is 30 days and one minute old
// and is purged, while record 1 is exactly 30 days old and stays. Asking for the threats is enough
// to purge.
TEST_F(ClamTest, HeldFilesArePurgedAfterThirtyDays) {
  ClamConfig c = Config();
  WriteState(c, 2, clock.Now());  // at now-1min and now
  Clam clam(c, runner, clock);
  clock.Advance(30 * 24h);
  ClamThreats t = clam.Threats();
  ASSERT_EQ(t.threats.size(), 2u);
  EXPECT_EQ(t.threats[0].StatusID, kClamHeld);
  EXPECT_EQ(t.threats[1].StatusID, kClamRemoved);
  EXPECT_EQ(StatusName(t.threats[1].StatusID), "Removed");
  EXPECT_FALSE(fs::exists(c.Dir + "/quarantine/0.held"));
  EXPECT_TRUE(fs::exists(c.Dir + "/quarantine/1.held"));
  // The record itself stays in the state, with its held path emptied.
  Clam reread(c, runner, clock);
  EXPECT_EQ(reread.State().threats[0].held, "");
}

TEST_F(ClamTest, Remove) {
  ClamConfig c = Config();
  WriteState(c, 2, clock.Now());
  // A held file that has already disappeared must count as removed and not make Remove fail.
  ASSERT_TRUE(fs::remove(c.Dir + "/quarantine/1.held"));  // already gone
  Clam clam(c, runner, clock);
  ASSERT_FALSE(clam.Remove({}));
  for (const auto& f : clam.State().threats) {
    EXPECT_EQ(f.status, kClamRemoved);
    EXPECT_EQ(f.held, "");
  }
  EXPECT_FALSE(fs::exists(c.Dir + "/quarantine/0.held"));

  // Findings left in place, each scanned again first: one still infected
  // and deleted, one now behind a link (refused, and its target kept), one
  // gone, one since replaced by a clean file (kept, no longer a threat), one
  // the scanner cannot tell (kept, not deleted).
  PutFile(root + "/in-place", "EVIL");
  PutFile(tmp / "outside/victim", "EVIL precious");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/moved").c_str()), 0);
  PutFile(root + "/replaced", "the user's own");
  PutFile(root + "/unsure", "EVIL");
  // The command for a single file has neither --recursive nor exclusions. Exit code 2 without a
  // finding leaves it open whether the file is infected, so it must not be deleted.
  runner.Answer({c.Scanner, "--infected", "--no-summary", "--max-filesize=200M",
                 "--max-scansize=400M", "--", root + "/unsure"},
                "", 2, "ERROR: Can't open\n");
  ClamState st;
  for (std::string name : {"in-place", "moved/victim", "gone", "replaced", "unsure"}) {
    st.threats.push_back({"S", root + "/" + name, "", clock.Now().UTC(), kClamFound});
  }
  PutFile(c.Dir + "/clam.json", base::json::EncodeIndent(st), 0600);
  Clam second(c, runner, clock);
  // The message names the path behind the link and not the unsure file, though both stay.
  EXPECT_EQ(second.Remove({}).Message(), "could not delete " + root + "/moved/victim");
  EXPECT_FALSE(fs::exists(root + "/in-place"));
  EXPECT_TRUE(fs::exists(tmp / "outside/victim"));
  EXPECT_EQ(base::ReadFile(root + "/replaced").value_or(""), "the user's own");
  EXPECT_TRUE(fs::exists(root + "/unsure"));
  std::vector<int> status;
  for (const auto& f : second.State().threats) status.push_back(f.status);
  // In the order of the names above: a file that is gone or was replaced by a clean one is closed
  // as removed, while the refused and the unsure one remain found and can be tried again.
  EXPECT_EQ(status,
            (std::vector<int>{kClamRemoved, kClamFound, kClamRemoved, kClamRemoved, kClamFound}));
}

// Covers the updater's command, the text of its errors, the deadline and a missing program. The
// error text is chosen in steps: the first "ERROR: " line, else the first line that isn't blank,
// else the exit status.
TEST_F(ClamTest, Update) {
  ClamConfig c = Config();
  c.DBDir = tmp / "db";
  c.FreshConf = tmp / "fresh.conf";
  std::vector<std::string> argv = {c.Fresh, "--quiet", "--config-file=" + c.FreshConf,
                                   "--datadir=" + c.DBDir, "--log=" + c.Dir + "/freshclam.log"};
  runner.Answer(argv, "");
  Clam clam(c, runner, clock);
  EXPECT_FALSE(clam.Update({}));
  // The database directory did not exist before, so Update has to create it.
  EXPECT_TRUE(fs::is_directory(c.DBDir));

  struct Case {
    std::string out;
    int code;
    std::string error;
  };
  std::vector<Case> cases = {
      {"WARNING: x\nERROR: Update failed for database: daily\nERROR: later\n", 11,
       "ClamAV could not fetch virus definitions: Update failed for database: daily"},
      {"\n  first line\nsecond\n", 1, "ClamAV could not fetch virus definitions: first line"},
      {"", 62, "ClamAV could not fetch virus definitions: exit status 62"},
  };
  for (const auto& k : cases) {
    runner.Answer(argv, k.out, k.code);
    EXPECT_EQ(clam.Update({}).Message(), k.error);
  }

  // "-" leaves out the --log option, and the empty settings leave out theirs, so the bare command
  // below is what must be run.
  c.FreshLog = "-";
  c.DBDir = "";
  c.FreshConf = "";
  runner.Hang({c.Fresh, "--quiet"});
  Clam quiet(c, runner, clock);
  auto [ctx, cancel] = base::WithTimeout({}, 20ms);
  EXPECT_TRUE(base::Is(quiet.Update(ctx), base::ErrDeadlineExceeded));

  c.Fresh = tmp / "bin/nothing";
  Clam missing(c, runner, clock);
  EXPECT_EQ(missing.Update({}).Message(), "ClamAV's updater is not installed on this device");
}

// The signature number is kept although "x" is no date. An empty scanner path gives an empty
// version, not an error.
TEST_F(ClamTest, Version) {
  ClamConfig c = Config();
  c.DBDir = tmp / "db";
  runner.Answer({c.Scanner, "--version", "--database=" + c.DBDir}, "ClamAV 1.4.6/27850/x\n");
  Clam clam(c, runner, clock);
  ClamVersion v = clam.Version({});
  EXPECT_EQ(v.engine, "1.4.6");
  EXPECT_EQ(v.sigs, "27850");
  EXPECT_TRUE(v.date.IsZero());

  c.Scanner = "";
  Clam none(c, runner, clock);
  EXPECT_EQ(none.Version({}).engine, "");
}

}  // namespace
}  // namespace zarkel::antivirus

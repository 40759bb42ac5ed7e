// Backup in the service against the test control server: the schedule on
// the fake clock, the settings' checks, the view, key escrow and the other
// devices' keys, browsing and restoring with and without the virus check,
// the store service's authorisation, and what a logout does to a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/antivirus/engine.h"
#include "internal/backup/store_client.h"
#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/backup.h"
#include "internal/client/daemon_harness_test.h"
#include "internal/client/local.h"
#include "internal/client/local_server.h"
#include "testing/listeners.h"
#include "testing/poll.h"

namespace zarkel::client {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

// A scanner that "finds" every file whose name contains "eicar" in the
// folder it is asked to scan, or fails every scan.
class FakeScanner : public antivirus::Engine, public antivirus::Capable, public antivirus::HasScanner {
 public:
  base::Error fail;
  std::vector<std::string> scanned;       // the folders it was asked to scan
  std::vector<mode_t> modes;              // their modes at the time
  base::Time now = base::Time::Now();

  std::vector<std::string> Can() override { return {"folder"}; }
  std::string ScannerName() override { return "TestScan"; }
  base::Error EnableRealTime(const base::Context&) override { return {}; }
  base::Error RemoveThreats(const base::Context&) override { return {}; }
  base::Error Update(const base::Context&) override { return {}; }
  base::Error Scan(const base::Context&, std::string_view, const std::string& path) override {
    std::lock_guard lock(mu_);
    scanned.push_back(path);
    struct stat sb{};
    ::stat(path.c_str(), &sb);
    modes.push_back(sb.st_mode & 07777);
    if (fail) return fail;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
      std::string name = base::ToLower(e.path().filename().string());
      if (name.find("eicar") == std::string::npos) continue;
      // Upper case: the service matches paths without regard to case.
      std::string p = e.path().string();
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
      threats_.push_back(antivirus::Threat{
          .Name = "Eicar-Test", .Detected = now, .Resources = {"file:_" + p}});
    }
    return {};
  }
  base::Result<antivirus::Status> Status(const base::Context&) override {
    std::lock_guard lock(mu_);
    antivirus::Status s;
    s.Threats = threats_;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<antivirus::Threat> threats_;
};

}  // namespace

class BackupTest : public DaemonTest {
 protected:
  static BackupFeature& Bk(Daemon& d) { return *d.bk_; }
  static bool MaybeBackup(Daemon& d) { return d.maybeBackup(d.ctx_); }
  static void RunBackup(Daemon& d, const State& st, const bkPlace& place) {
    d.runBackup(d.ctx_, st, place);
  }
  static void SetPeers(Daemon& d, std::vector<control::Node> peers) {
    std::lock_guard lock(d.mu_);
    d.peers_ = std::move(peers);
  }
  static void SetStoreSettings(Daemon& d, StoreSettings s) {
    std::lock_guard lock(d.mu_);
    d.st_->BackupStore = s;
  }
  static backup::Caller Authorize(Daemon& d, std::string remote, uint32_t id) {
    base::ServerRequest req;
    req.remote_addr = std::move(remote);
    return d.authorizeStore(req, id);
  }
  static std::vector<std::string> Threats(Daemon& d, std::vector<std::string> folders,
                                          base::Time parent) {
    return d.backupThreats(folders, parent);
  }
  static void StartStore(Daemon& d, base::Addr a) { d.startBackupStore(a); }
  static void SetResult(Daemon& d, const State& st, BackupResult r) {
    d.setBackupResult(st, std::move(r));
  }
  static void SetScanner(Daemon& d, std::shared_ptr<antivirus::Engine> e) {
    d.SetBackupAntivirus([e] { return e; }, {});
  }

  // A daemon that is not started: nothing runs but what the test calls.
  Daemon& Idle(std::optional<State> st, Config cfg) {
    daemons_.push_back(std::make_unique<Daemon>(std::move(st), std::move(cfg)));
    return *daemons_.back();
  }

  // Turns backup on into the local folder target with one source folder.
  void BackUpLocally(Daemon& d, const std::string& target, const std::string& src) {
    ASSERT_FALSE(d.SetBackup(base::Context(), true, 0, target, {src}, "1h"));
  }

  // A config whose private-network dials reach ln, a store service that
  // takes the connection and never answers.
  Config StallingStore(std::string_view dir, base::Listener& ln) {
    Config cfg = Cfg(dir);
    cfg.VrinDial = [addr = ln.Addr()](const base::Context& ctx,
                                      std::string_view) -> base::Result<base::UniqueFD> {
      auto fd = base::DialTCP(ctx, addr);
      if (!fd) return std::unexpected(fd.error());
      return base::UniqueFD(*fd);
    };
    return cfg;
  }
  static bkPlace Keeper() {
    bkPlace place;
    place.node = control::Node{.ID = 9, .Name = "nas", .IP = "100.64.0.9", .BackupStore = true};
    return place;
  }

  // A run of one source folder into a store that takes the connection and
  // never answers; once started, the run is waiting for the store's answer.
  struct StalledRun {
    State st;
    std::unique_ptr<base::Listener> ln;
    std::thread run;
    base::UniqueFD held;
    ~StalledRun() {
      if (run.joinable()) run.join();
    }
  };
  Daemon& StartStalledRun(StalledRun& r) {
    r.ln = std::move(*base::ListenTCP("127.0.0.1:0"));
    r.st = Registered("a");
    r.st.Backup.Key = std::string(64, 'a');
    r.st.Backup.Folders = {Dir("src")};
    WriteFile(Dir("src/a.txt"), "alpha");
    Daemon& d = Idle(r.st, StallingStore("a", *r.ln));
    r.run = std::thread([&d, &r] { RunBackup(d, r.st, Keeper()); });
    if (auto conn = r.ln->Accept()) r.held = base::UniqueFD(*conn);
    return d;
  }

  // Waits for the restore to end and returns its view.
  RestoreView WaitRestore(Daemon& d) {
    EXPECT_TRUE(WaitLog("restore: "));
    auto v = d.GetBackupView();
    return v.Restore ? *v.Restore : RestoreView{};
  }
};

TEST_F(BackupTest, ScheduleFollowsResultsOnTheFakeClock) {
  for (auto [every, want] : {std::pair{"15m", 15min}, {"6h", 6h}, {"5m", 1h}, {"often", 1h}}) {
    EXPECT_EQ(backupEvery(every), base::Duration(want)) << every;
  }

  Daemon& d = Idle(Registered("a"), Cfg("a"));
  std::string src = Dir("src"), target = Dir("drive/backups");
  WriteFile(src + "/a.txt", "alpha");
  std::filesystem::create_directories(Dir("drive"));
  BackUpLocally(d, target, src);

  // A fresh setting is due at once; the interval runs from start to start.
  base::Time t0 = clock_.Now();
  ASSERT_TRUE(MaybeBackup(d));
  auto last = Held(d)->LastBackup;
  ASSERT_TRUE(last && last->OK) << (last ? last->Error : "none");
  EXPECT_EQ(last->Time, t0);
  EXPECT_EQ(last->Files, 1);
  EXPECT_FALSE(MaybeBackup(d));
  clock_.Advance(59min);
  EXPECT_FALSE(MaybeBackup(d));
  clock_.Advance(1min);
  EXPECT_TRUE(MaybeBackup(d));
  EXPECT_EQ(Held(d)->LastBackup->Time, t0.Add(60min));

  // The drive goes away: a refused attempt is a failed result, and the next
  // one comes 10 minutes later.
  std::filesystem::remove_all(Dir("drive"));
  clock_.Advance(60min);
  ASSERT_TRUE(MaybeBackup(d));
  last = Held(d)->LastBackup;
  EXPECT_FALSE(last->OK);
  EXPECT_EQ(last->Error, target + " is not there: connect the backup drive");
  clock_.Advance(9min);
  EXPECT_FALSE(MaybeBackup(d));
  clock_.Advance(1min);
  EXPECT_TRUE(MaybeBackup(d));

  // The result reached the state file.
  auto saved = LoadState(Dir("a"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LastBackup, Held(d)->LastBackup);
}

TEST_F(BackupTest, SetBackupWakesTheSchedulerAndEscrowsTheKey) {
  Daemon& d = Started(Registered("a"), Cfg("a"));
  std::string src = Dir("src");
  WriteFile(src + "/a.txt", "alpha");
  BackUpLocally(d, Dir("target"), src);
  ASSERT_TRUE(WaitLog("backup: 1 files (0 MB) to " + Dir("target"))) << ::testing::PrintToString(Logs());

  auto st = Held(d);
  EXPECT_TRUE(st->Backup.KeyEscrowed);
  // The settings call and the poll may both escrow before either has
  // recorded it: the same key, so a second PUT changes nothing.
  auto puts = fc_.Requests("PUT /api/v1/backup/key");
  ASSERT_GE(puts.size(), 1u);
  for (const auto& put : puts) EXPECT_THAT(put.body, HasSubstr(st->Backup.Key));
  // The report of the next poll carries the result.
  auto report = backupReportOf(*st);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Local, Dir("target"));
}

TEST_F(BackupTest, SettingsAreCheckedBeforeAnythingIsStored) {
  std::string docs = Dir("home/Docs");
  std::filesystem::create_directories(docs);
  WriteFile(Dir("file"), "x");
  State st = Registered("a");
  Daemon& d = Idle(st, Cfg("a"));
  control::Node keeper{.ID = 90, .Name = "nas", .IP = "100.64.0.90", .BackupStore = true};
  control::Node plain{.ID = 91, .Name = "laptop", .IP = "100.64.0.91"};
  SetPeers(d, {keeper, plain});

  struct Case {
    bool on;
    uint32_t target;
    std::string local;
    std::vector<std::string> folders;
    std::string every;
    std::string want;
  };
  const Case cases[] = {
      {false, 0, "", {}, "5m", "choose how often to back up: 15m, 1h, 6h or 24h"},
      {true, 0, "", {" ", ""}, "1h", "choose at least one folder to back up"},
      {true, 90, "", {"home/Docs"}, "1h", "home/Docs is not a full path"},
      {true, 90, "", {Dir("nope")}, "1h", "folder not found: " + Dir("nope")},
      {true, 0, "rel", {docs}, "1h",
       "the backup folder must be a full path, such as E:\\VELDOR Vrin Backups"},
      {true, 0, Dir("home"), {docs}, "1h",
       docs + " is inside the backup folder; choose another place for the copies"},
      {true, 0, Dir("file"), {docs}, "1h", Dir("file") + " is a file, not a folder"},
      {true, 0, Dir("gone/backups"), {docs}, "1h",
       Dir("gone/backups") + " is not there: connect the backup drive"},
      {true, 0, "", {docs}, "1h", "choose the device or the folder that will keep the backups"},
      {true, st.NodeID, "", {docs}, "1h",
       "to keep the copies on this PC, choose a folder or an external drive here"},
      {true, 77, "", {docs}, "1h", "that device is not on your network"},
      {true, 91, "", {docs}, "1h",
       "laptop does not keep backups yet: open VELDOR Vrin there and switch on \"Keep other "
       "devices' backups on this PC\""},
  };
  for (const auto& c : cases) {
    auto err = d.SetBackup(base::Context(), c.on, c.target, c.local, c.folders, c.every);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Held(d)->Backup, BackupSettings{}) << c.want;
  }
  EXPECT_FALSE(std::filesystem::exists(Dir("gone")));

  // The write check neither follows a link put in its place nor leaves its
  // file behind.
  std::string drive = Dir("drive"), elsewhere = Dir("elsewhere");
  std::filesystem::create_directories(drive);
  std::filesystem::create_symlink(elsewhere, drive + "/.zarkel-write-test");
  EXPECT_THAT(d.SetBackup(base::Context(), true, 0, drive, {docs}, "1h").Message(),
              ::testing::StartsWith("cannot write to " + drive + ": "));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(Held(d)->Backup, BackupSettings{});
  std::filesystem::remove(drive + "/.zarkel-write-test");
  ASSERT_FALSE(d.SetBackup(base::Context(), true, 0, drive, {docs}, "1h"));
  EXPECT_TRUE(std::filesystem::is_empty(drive));

  // Off with an empty interval stores one hour; the folders are cleaned.
  ASSERT_FALSE(d.SetBackup(base::Context(), false, 90, "", {" " + docs + "/ ", "", docs + "//"}, ""));
  auto b = Held(d)->Backup;
  EXPECT_EQ(b.Every, "1h");
  EXPECT_EQ(b.Folders, std::vector<std::string>{docs});
  EXPECT_EQ(b.Key.size(), 64u);

  EXPECT_EQ(d.BackupNow().Message(), "backup is not set up yet");
  ASSERT_FALSE(d.SetBackup(base::Context(), true, 90, "", {docs}, "1h"));
  EXPECT_EQ(d.BackupNow().Message(), "connect the network first");

  // Without a state: the not-logged-in error.
  Daemon& none = Idle(std::nullopt, Cfg("none"));
  EXPECT_TRUE(base::Is(none.SetBackup(base::Context(), true, 90, "", {docs}, "1h"), errNotLoggedIn));
}

// This file system tells letter case apart: Docs and docs are two folders
// and both are backed up.
TEST_F(BackupTest, FoldersDifferingOnlyInCaseAreDifferentFolders) {
  std::string upper = Dir("home/Docs"), lower = Dir("home/docs");
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(lower);
  if (std::filesystem::equivalent(upper, lower)) GTEST_SKIP() << "file system ignores case";
  EXPECT_EQ(cleanFolders({upper, lower, upper + "/"}), (std::vector<std::string>{upper, lower}));
  // Spellings that name one folder are one entry.
  EXPECT_EQ(cleanFolders({upper, Dir("home/./Docs")}), std::vector<std::string>{upper});
}

TEST_F(BackupTest, ViewWithoutAndWithAState) {
  setenv("HOME", "/home/ann", 1);
  Daemon& none = Idle(std::nullopt, Cfg("none"));
  EXPECT_EQ(base::json::Encode(none.GetBackupView()),
            R"({"enabled":false,"target":0,"local":"","folders":[],"every":"1h",)"
            R"("key_escrowed":false,"network_up":false,"targets":[],)"
            R"("next":"0001-01-01T00:00:00Z","store":{"enabled":false,"path":"",)"
            R"("default_path":"/home/ann/VELDOR Vrin Backups","lock":14,"listening":false,)"
            R"("sources":0},"acked":[],"can_scan":false})");

  Daemon& d = Idle(Registered("a"), Cfg("a"));
  for (auto [days, lock] : {std::pair{-1, 0}, {0, 14}, {30, 30}}) {
    SetStoreSettings(d, {.Enabled = false, .Path = "", .LockDays = days});
    EXPECT_EQ(d.GetBackupView().Store.Lock, lock) << days;
  }
  SetPeers(d, {{.ID = 5, .Name = "nas", .IP = "100.64.0.5", .Online = true, .BackupStore = true},
               {.ID = 6, .Name = "pc", .IP = "100.64.0.6"}});
  auto v = d.GetBackupView();
  ASSERT_EQ(v.Targets->size(), 1u);
  EXPECT_EQ(base::json::Encode((*v.Targets)[0]),
            R"({"id":5,"name":"nas","ip":"100.64.0.5","online":true})");
}

TEST_F(BackupTest, StoreSettingsAreClampedAndChecked) {
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  for (auto [given, stored] : {std::pair{400, 365}, {-5, -1}, {0, 0}}) {
    ASSERT_FALSE(d.SetBackupStore(base::Context(), true, Dir("store"), given));
    EXPECT_EQ(Held(d)->BackupStore.LockDays, stored);
  }
  EXPECT_EQ(d.SetBackupStore(base::Context(), true, "rel", 0).Message(),
            "the backup folder must be a full path, such as D:\\VELDOR Vrin Backups");
  // The tunnel is down: the setting is saved, nothing listens.
  EXPECT_FALSE(d.GetBackupView().Store.Listening);
  EXPECT_EQ(LoadState(Dir("a"))->BackupStore.Path, Dir("store"));
}

// A result that arrives after the identity left is not written anywhere,
// and a logout cancels the run that would have written it.
TEST_F(BackupTest, LogoutDuringARunCancelsItAndWritesNoState) {
  StalledRun r;
  Daemon& d = StartStalledRun(r);
  ASSERT_TRUE(r.held);
  EXPECT_TRUE(d.backupBusy());
  const State& st = r.st;
  std::thread& run = r.run;

  (void)d.Logout(base::Context());
  run.join();
  EXPECT_FALSE(Logged("cannot be reached for backups")) << "the run was not cancelled";
  EXPECT_FALSE(Held(d));
  EXPECT_FALSE(std::filesystem::exists(Dir("a/state.json")));

  // Nor does a result for a State that another identity replaced.
  State other = Registered("b");
  Daemon& d2 = Idle(other, Cfg("b"));
  SetResult(d2, st, BackupResult{.OK = true});
  EXPECT_FALSE(Held(d2)->LastBackup);
}

// The user's cancel ends a run that waits on the store: its result says
// "cancelled", nothing is logged, and the next run may start.
TEST_F(BackupTest, CancelEndsTheRunAsCancelled) {
  StalledRun r;
  Daemon& d = StartStalledRun(r);
  ASSERT_TRUE(r.held);
  EXPECT_TRUE(d.backupBusy());
  std::thread& run = r.run;

  d.CancelBackup();
  run.join();
  auto last = Held(d)->LastBackup;
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->OK);
  EXPECT_EQ(last->Error, "cancelled");
  EXPECT_FALSE(Logged("backup: ")) << ::testing::PrintToString(Logs());
  EXPECT_FALSE(d.backupBusy());
  EXPECT_EQ(LoadState(Dir("a"))->LastBackup, last);
}

// A run that ends after the target changed leaves its snapshot as the
// parent of its own place only: the first run into the new folder sends
// everything, and its snapshot restores in full.
TEST_F(BackupTest, ParentBelongsToTheStoreItCameFrom) {
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  std::string src = Dir("src");
  WriteFile(src + "/a.txt", std::string(5000, 'a'));
  WriteFile(src + "/b.txt", std::string(7000, 'b'));
  BackUpLocally(d, Dir("one"), src);
  ASSERT_TRUE(MaybeBackup(d));
  ASSERT_TRUE(Held(d)->LastBackup->OK);

  BackUpLocally(d, Dir("two"), src);
  // The run into the first folder ends only now.
  bkPlace one;
  one.local = Dir("one");
  RunBackup(d, *Held(d), one);
  ASSERT_TRUE(Held(d)->LastBackup->OK);

  ASSERT_FALSE(d.BackupNow());
  ASSERT_TRUE(MaybeBackup(d));
  auto last = Held(d)->LastBackup;
  ASSERT_TRUE(last->OK) << last->Error;
  EXPECT_EQ(last->NewBytes, 12000);
  ASSERT_FALSE(d.StartRestore(base::Context(), 0, last->Snapshot, {}, Dir("out"), false));
  RestoreView v = WaitRestore(d);
  ASSERT_TRUE(v.Result) << v.Error;
  EXPECT_TRUE(v.Result->Errors.empty()) << v.Result->Errors[0].Reason;
  EXPECT_EQ(ReadAll(Dir("out") + src + "/b.txt"), std::string(7000, 'b'));
}

// Folders are kept as the paths their links lead to: a folder below a link
// restores where it was, and a folder that is a link is backed up.
TEST_F(BackupTest, FoldersBelowOrAsLinksBackUpAndRestoreInPlace) {
  std::string real = Dir("real");
  WriteFile(real + "/src/a.txt", "below a link");
  WriteFile(real + "/other/b.txt", "behind a link");
  ASSERT_EQ(::symlink(real.c_str(), Dir("alias").c_str()), 0);
  ASSERT_EQ(::symlink((real + "/other").c_str(), Dir("linked").c_str()), 0);
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  ASSERT_FALSE(d.SetBackup(base::Context(), true, 0, Dir("usb"),
                           {Dir("alias/src"), Dir("linked")}, "1h"));
  EXPECT_EQ(Held(d)->Backup.Folders, (std::vector<std::string>{real + "/src", real + "/other"}));
  ASSERT_TRUE(MaybeBackup(d));
  auto last = Held(d)->LastBackup;
  ASSERT_TRUE(last->OK) << last->Error;
  EXPECT_EQ(last->Files, 2);

  WriteFile(real + "/src/a.txt", "changed");
  ASSERT_FALSE(d.StartRestore(base::Context(), 0, last->Snapshot, {}, "", false));
  RestoreView v = WaitRestore(d);
  ASSERT_TRUE(v.Result) << v.Error;
  EXPECT_TRUE(v.Result->Errors.empty()) << v.Result->Errors[0].Reason;
  EXPECT_EQ(ReadAll(real + "/src/a.txt"), "below a link");
}

TEST_F(BackupTest, AnotherDevicesBackupsBrowsedAndRestored) {
  std::string place = Dir("usb");
  std::string src = Dir("alpha-files");
  WriteFile(src + "/docs/report.txt", "quarterly numbers");
  WriteFile(src + "/docs/eicar.txt", "not really a virus");
  WriteFile(src + "/photo.jpg", std::string(200000, 'p'));
  Daemon& a = Idle(Registered("a"), Cfg("a"));
  BackUpLocally(a, place, src);
  ASSERT_TRUE(MaybeBackup(a));
  uint32_t alpha = Held(a)->NodeID;

  // Another device of the account with the same local place.
  Daemon& b = Idle(Registered("b"), Cfg("b"));
  WriteFile(Dir("beta-files/x"), "x");
  BackUpLocally(b, place, Dir("beta-files"));
  auto sources = b.BackupSources(base::Context());
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_EQ(sources->size(), 1u);  // b has not backed up yet
  EXPECT_EQ((*sources)[0].ID, alpha);
  EXPECT_TRUE((*sources)[0].HasKey);
  EXPECT_FALSE((*sources)[0].This);
  EXPECT_FALSE((*sources)[0].Latest.IsZero());

  auto snaps = b.BackupSnapshots(base::Context(), alpha);
  ASSERT_TRUE(snaps) << snaps.error();
  ASSERT_EQ(snaps->size(), 1u);
  std::string snap = (*snaps)[0].Name;
  auto top = b.BackupBrowse(base::Context(), alpha, snap, "");
  ASSERT_TRUE(top) << top.error();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].Name, src);
  auto inside = b.BackupBrowse(base::Context(), alpha, snap, src);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 2u);
  EXPECT_EQ((*inside)[0].Name, "docs");  // folders first
  EXPECT_EQ((*inside)[1].Name, "photo.jpg");
  EXPECT_EQ(b.BackupBrowse(base::Context(), alpha, "../x", "").error().Message(),
            "bad snapshot name");

  // Another device's files need a folder; no scanner, no check.
  b.SetBackupAntivirus({}, {});
  EXPECT_EQ(b.StartRestore(base::Context(), alpha, snap, {}, "", false).Message(),
            "another device's files need a folder to restore into");
  EXPECT_THAT(b.StartRestore(base::Context(), alpha, snap, {}, Dir("out"), true).Message(),
              HasSubstr("checking restored files needs a virus scanner"));

  ASSERT_FALSE(b.StartRestore(base::Context(), alpha, snap, {src + "/docs"}, Dir("out"), false));
  RestoreView v = WaitRestore(b);
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.Error, "");
  ASSERT_TRUE(v.Result);
  EXPECT_EQ(v.Result->Files, 2);
  EXPECT_EQ(ReadAll(Dir("out/docs/report.txt")), "quarterly numbers");
  EXPECT_FALSE(std::filesystem::exists(Dir("out/photo.jpg")));
}

TEST_F(BackupTest, CheckedRestoreHoldsBackWhatTheScannerFinds) {
  std::string src = Dir("files");
  WriteFile(src + "/report.txt", "quarterly numbers");
  WriteFile(src + "/EICAR.txt", "flagged");
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  BackUpLocally(d, Dir("usb"), src);
  ASSERT_TRUE(MaybeBackup(d));
  std::string snap = Held(d)->LastBackup->Snapshot;
  auto scanner = std::make_shared<FakeScanner>();
  SetScanner(d, scanner);
  EXPECT_TRUE(d.GetBackupView().CanScan);

  ASSERT_FALSE(d.StartRestore(base::Context(), 0, snap, {src}, Dir("out"), true));
  RestoreView v = WaitRestore(d);
  ASSERT_TRUE(v.Result) << v.Error;
  EXPECT_TRUE(v.Result->Scanned);
  EXPECT_EQ(v.Result->Files, 1);
  ASSERT_EQ(v.Result->Held.size(), 1u);
  EXPECT_EQ(v.Result->Held[0].Reason, "TestScan found Eicar-Test");
  EXPECT_EQ(ReadAll(Dir("out/files/report.txt")), "quarterly numbers");
  EXPECT_FALSE(std::filesystem::exists(Dir("out/files/EICAR.txt")));
  // The files waited in a folder of the restore folder that only the
  // service could enter, gone afterwards.
  ASSERT_EQ(scanner->scanned.size(), 1u);
  EXPECT_EQ(base::Dir(scanner->scanned[0]), Dir("out"));
  EXPECT_THAT(base::Base(scanner->scanned[0]), HasSubstr(".zarkel-hold-"));
  EXPECT_EQ(scanner->modes[0], 0700u);
  EXPECT_FALSE(std::filesystem::exists(scanner->scanned[0]));

  // A scan that fails puts nothing back.
  ClearLogs();
  scanner->fail = base::NewError("engine broke");
  std::filesystem::remove_all(Dir("out2"));
  ASSERT_FALSE(d.StartRestore(base::Context(), 0, snap, {src}, Dir("out2"), true));
  v = WaitRestore(d);
  EXPECT_EQ(v.Error, "TestScan could not check the restored files, so nothing was put back: engine broke");
  EXPECT_TRUE(std::filesystem::is_empty(Dir("out2")));
}

// A checked restore whose holding folder cannot be made fails and writes
// nothing anywhere.
TEST_F(BackupTest, CheckedRestoreWithoutAHoldingFolderWritesNothing) {
  std::string src = Dir("files");
  WriteFile(src + "/report.txt", "quarterly numbers");
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  BackUpLocally(d, Dir("usb"), src);
  ASSERT_TRUE(MaybeBackup(d));
  std::string snap = Held(d)->LastBackup->Snapshot;
  WriteFile(src + "/report.txt", "changed since");
  SetScanner(d, std::make_shared<FakeScanner>());

  // Back to the original places: the holding folder would be in TMPDIR.
  const char* was = std::getenv("TMPDIR");
  std::string saved = was ? was : "";
  ::setenv("TMPDIR", Dir("no-such-folder").c_str(), 1);
  ASSERT_FALSE(d.StartRestore(base::Context(), 0, snap, {src}, "", true));
  RestoreView v = WaitRestore(d);
  if (was) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(v.Error, HasSubstr("cannot make a folder in " + Dir("no-such-folder") +
                                 " to check the restored files in: "));
  EXPECT_FALSE(v.Result && v.Result->Scanned);
  EXPECT_EQ(ReadAll(src + "/report.txt"), "changed since");
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path())) {
    EXPECT_EQ(e.path().string().find(".zklrestore"), std::string::npos) << e.path();
  }
}

TEST_F(BackupTest, StoreServiceTellsDevicesApartByTheirPrivateAddress) {
  State st = Registered("a");
  Daemon& d = Idle(st, Cfg("a"));
  SetPeers(d, {{.ID = 5, .Name = "pc", .IP = "100.64.0.5"}, {.ID = 6, .Name = "nas", .IP = "127.0.0.1"}});
  struct Case {
    std::string remote;
    uint32_t source;
    bool allowed;
  };
  const Case cases[] = {
      {"100.64.0.5:4000", 0, true},          {"100.64.0.5:4000", 5, true},
      {"100.64.0.5:4000", 6, false},         {"[::ffff:100.64.0.5]:4000", 5, true},
      {"100.64.0.7:4000", 0, false},         {"garbage", 0, false},
  };
  for (const auto& c : cases) {
    auto who = Authorize(d, c.remote, c.source);
    EXPECT_EQ(who.Allowed, c.allowed) << c.remote << " " << c.source;
    if (who.Allowed) {
      EXPECT_EQ(who.Name, "pc");
    }
  }
}

// The service on the private address: each device writes only its own
// backups; a write for another device is refused and changes nothing.
TEST_F(BackupTest, StoreServiceServesOnlyTheOwningDevicesWrites) {
  std::mutex mu;
  std::string listening;
  Config cfg = Cfg("a");
  cfg.VrinListen = [&](std::string_view) -> base::Result<std::unique_ptr<base::Listener>> {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (ln) {
      std::lock_guard lock(mu);
      listening = (*ln)->Addr();
    }
    return ln;
  };
  Daemon& d = Idle(Registered("a"), cfg);
  SetPeers(d, {{.ID = 5, .Name = "pc", .IP = "127.0.0.1"}});
  ASSERT_FALSE(d.SetBackupStore(base::Context(), true, Dir("kept"), 0));
  // As a bring-up of the tunnel does.
  StartStore(d, *base::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(WaitLog("backup store: keeping other devices' backups in " + Dir("kept")));
  EXPECT_TRUE(d.GetBackupView().Store.Listening);
  std::string base;
  {
    std::lock_guard lock(mu);
    base = "http://" + listening;
  }

  std::string blob(100, 'b');
  std::string id(64, 'c');
  backup::HTTPStore own(base, 5), other(base, 6);
  EXPECT_FALSE(own.PutChunk(base::Context(), id, blob));
  auto refused = other.PutChunk(base::Context(), id, blob);
  EXPECT_THAT(refused.Message(), HasSubstr("this address does not belong to that device"));
  auto sources = backup::ListSources(base::Context(), nullptr, base);
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].ID, 5u);
  EXPECT_EQ(d.GetBackupView().Store.Sources, 1);

  // Switching off stops the service before the answer; the folder stays.
  ASSERT_FALSE(d.SetBackupStore(base::Context(), false, "", 0));
  EXPECT_FALSE(d.GetBackupView().Store.Listening);
  EXPECT_TRUE(own.Ping(base::Context()));
  EXPECT_TRUE(std::filesystem::exists(Dir("kept")));
  // A bring-up that read the setting before it was switched off (or one
  // racing the switch) starts nothing once it is off.
  StartStore(d, *base::ParseAddr("127.0.0.1"));
  EXPECT_EQ(Bk(d).store, nullptr);
  EXPECT_FALSE(d.GetBackupView().Store.Listening);
}

// A listener that fails under the serving store (the private network's
// stack closed it, the socket was shut down) shows in the view with its
// reason; the service listens again after its pause, and switching the
// store on again starts a fresh server at once.
TEST_F(BackupTest, StoreServiceFollowsTheEndOfItsListener) {
  std::mutex mu;
  std::vector<std::shared_ptr<testing::ListenerBreaker>> listeners;
  std::vector<std::string> addrs;
  Config cfg = Cfg("a");
  cfg.VrinListen = [&](std::string_view) -> base::Result<std::unique_ptr<base::Listener>> {
    auto real = base::ListenTCP("127.0.0.1:0");
    if (!real) return std::unexpected(real.error());
    std::lock_guard lock(mu);
    addrs.push_back((*real)->Addr());
    auto ln = std::make_unique<testing::BreakableListener>(std::move(*real));
    listeners.push_back(ln->Breaker());
    return ln;
  };
  Daemon& d = Idle(Registered("a"), cfg);
  SetPeers(d, {{.ID = 5, .Name = "pc", .IP = "127.0.0.1"}});
  auto store = d.GetBackupView().Store;
  auto listening = [&](size_t n) {
    bool up = testing::WaitFor([&] {
      store = d.GetBackupView().Store;
      std::lock_guard lock(mu);
      return store.Listening && listeners.size() == n;
    });
    std::lock_guard lock(mu);
    return up && !backup::HTTPStore("http://" + addrs.back(), 5).Ping(base::Context());
  };
  // Breaks the newest listener; whether the view then shows the reason.
  auto breakWith = [&](const base::Error& err) {
    {
      std::lock_guard lock(mu);
      listeners.back()->Break(err);
    }
    return testing::WaitFor([&] {
      store = d.GetBackupView().Store;
      return !store.Listening && !store.Error.empty();
    });
  };

  ASSERT_FALSE(d.SetBackupStore(base::Context(), true, Dir("kept"), 0));
  StartStore(d, *base::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(listening(1));

  ASSERT_TRUE(breakWith(base::ErrClosed)) << store.Error;
  EXPECT_EQ(store.Error,
            "http: no longer accepting connections: use of closed network connection");
  EXPECT_TRUE(WaitLog("backup store: serving on " + addrs[0] + " ended: "));
  // Switching on again stops the service; the start is a bring-up's (this
  // daemon's tunnel is down).
  ASSERT_FALSE(d.SetBackupStore(base::Context(), true, Dir("kept"), 0));
  StartStore(d, *base::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(listening(2)) << store.Error;
  EXPECT_EQ(store.Error, "");

  ASSERT_TRUE(breakWith(base::Errno("accept tcp", addrs[1], EINVAL))) << store.Error;
  EXPECT_THAT(store.Error, HasSubstr("invalid argument"));
  clock_.BlockUntilWaiters(1);  // the pause before listening again
  clock_.Advance(2s);
  ASSERT_TRUE(listening(3)) << store.Error;

  ASSERT_FALSE(d.SetBackupStore(base::Context(), false, "", 0));
  EXPECT_FALSE(d.GetBackupView().Store.Listening);
}

TEST_F(BackupTest, ThreatSentencesOfTheLastAntivirusReport) {
  Daemon& d = Idle(Registered("a"), Cfg("a"));
  // Noon UTC: the same day in every zone the test may run in.
  base::Time parent = base::Time::Unix(1741348800);  // 2025-03-07 12:00 UTC
  control::AVReport report;
  report.Engine = "ClamAV";
  report.Threats = {
      {.Name = "Old.Gone", .File = "/home/ann/Docs/old.doc", .Time = parent.Add(-24h),
       .Status = "Removed"},
      {.Name = "Eicar", .File = "/home/ann/docs/a.txt", .Time = parent.Add(-48h),
       .Status = "Detected", .Active = true},
      {.Name = "Elsewhere", .File = "/tmp/x", .Active = true},
      {.Name = "Newer", .File = "/home/ann/Docs/n.txt", .Time = parent.Add(24h)},
  };
  d.SetBackupAntivirus({}, [report] { return report; });
  EXPECT_EQ(Threats(d, {"/home/ann/Docs"}, parent),
            (std::vector<std::string>{"ClamAV found Eicar in /home/ann/docs/a.txt on 5 March (detected).",
                                      "ClamAV found Newer in /home/ann/Docs/n.txt on 8 March."}));
  // Without a parent only active findings count.
  EXPECT_EQ(Threats(d, {"/home/ann/Docs"}, {}).size(), 1u);
}

TEST_F(BackupTest, RoutesAnswerWithTheView) {
  Daemon& d = Started(std::nullopt, Cfg("state"));
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  Local l = NewLocal((*srv)->Addr());
  auto v = l.Backup();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->Every, "1h");
  EXPECT_EQ(l.BackupNow().Message(), errNotLoggedIn.Message());
  EXPECT_EQ(l.BackupSnapshots(0).error().Message(), errNotLoggedIn.Message());
  EXPECT_EQ(l.BackupRestore({.Snapshot = "1-abcd"}).Message(), errNotLoggedIn.Message());
  base::json::Value bad = base::json::Value::array();
  EXPECT_EQ((l.call<base::json::Value, void>("POST", "/backup/settings", &bad, nullptr)).Message(),
            "invalid JSON");
  (*srv)->Close();
}

}  // namespace zarkel::client

// Antivirus care in the service on a fake clock and a scripted engine: the
// loop's timing, automatic care, one action at a time, readings that fail
// or that a caller gives up on, the view and routes, and what goes to and
// comes from the control server.
#include "internal/client/antivirus_test.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/client/local.h"
#include "internal/client/local_mux.h"
#include "internal/client/local_server.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pins the loop's timing to the second. Time moves only through Advance, so the recorded reading
// times are exact.
TEST_F(AVTest, LoopReadsAfter10sThenEvery10MinutesAndAWakeRestartsThePeriod) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  Daemon& d = Idle(engine);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread loop([&d, ctx] { Loop(d, ctx); });

  base::Time t0 = clock_.Now();
  // The loop must already be waiting before the clock moves. Advancing earlier would let its 10 s
  // start from a later moment and shift each expected time.
  clock_.BlockUntilWaiters(1);
  // Stepping 9 s and then 1 s would expose a wait that is too short: its reading would be stamped
  // before 10 s.
  clock_.Advance(9s);
  clock_.Advance(1s);
  ASSERT_TRUE(engine->WaitReads(1));
  clock_.BlockUntilWaiters(1);
  clock_.Advance(599s);
  clock_.Advance(1s);
  ASSERT_TRUE(engine->WaitReads(2));
  clock_.BlockUntilWaiters(1);
  clock_.Advance(100s);
  // Care is on already, but SetAntivirusAuto(true) pokes the loop regardless of the old value.
  d.SetAntivirusAuto(true);  // switching care on wakes the loop
  ASSERT_TRUE(engine->WaitReads(3));
  clock_.BlockUntilWaiters(1);
  clock_.Advance(599s);
  clock_.Advance(1s);
  ASSERT_TRUE(engine->WaitReads(4));
  cancel();
  loop.join();

  std::vector<base::Duration> at;
  for (base::Time t : engine->Reads()) at.push_back(t.Sub(t0));
  // 10 s for the first, 10 + 600 = 610, the wake 100 s later at 710, then a full new period to
  // 1310 instead of the old deadline of 1210.
  EXPECT_THAT(at, ElementsAre(10s, 610s, 710s, 1310s));
  EXPECT_TRUE(engine->Actions().empty()) << "nothing was due";
}

TEST_F(AVTest, AutomaticCareWaitsForTheSwitch) {
  ASSERT_FALSE(base::MkdirAll(Dir("av")));
  // Written before the daemon exists, since the settings file is read once, on first use.
  ASSERT_FALSE(base::WriteFileAtomic(Dir("av/antivirus.json"), R"({"auto_off": true})"));
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  antivirus::Status due = ScriptedEngine::Healthy(clock_.Now());
  due.UpdateDue = true;
  engine->Readings({due});
  Daemon& d = Idle(engine);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread loop([&d, ctx] { Loop(d, ctx); });

  clock_.BlockUntilWaiters(1);
  clock_.Advance(10s);
  ASSERT_TRUE(engine->WaitReads(1));
  clock_.BlockUntilWaiters(1);  // the reading and its care are behind it
  EXPECT_FALSE(Latest(d)) << "care is off";
  EXPECT_FALSE(d.AntivirusView().Auto);

  // No clock step is needed: the switch wakes the loop. The earlier reading never reached avCare,
  // so no update attempt was noted and the 6h rule does not hold this one back.
  d.SetAntivirusAuto(true);
  ASSERT_TRUE(engine->WaitActions(1));
  EXPECT_EQ(engine->Actions()[0], "update");
  EXPECT_EQ(Latest(d)->By, "auto");
  // Fields at their default are left out of the file, so care switched on with no command taken
  // leaves an empty object.
  EXPECT_EQ(*base::ReadFile(Dir("av/antivirus.json")), "{}");
  cancel();
}

// Calls avCare directly with a made-up status and past attempts, so each row tests the choice
// alone, without the loop or a reading.
TEST_F(AVTest, CareRules) {
  const base::Time now = clock_.Now();
  const base::Duration week = 7 * 24h;
  struct Case {
    const char* name;
    bool update_due;
    base::Duration scan_age;  // 0: never scanned
    bool dated = true;        // the definitions have a date
    bool can_quick = true;
    std::map<std::string, base::Time, std::less<>> tries;
    std::string want;  // the action started; empty: none
    std::string engine = "Test engine";
  };
  // The rows sit on both sides of each limit. Attempts count as old at exactly 6h or 24h and not
  // one second sooner, while a scan must be more than a week old, so a scan aged exactly 168h
  // starts nothing.
  const Case cases[] = {
      {"update due, never tried", true, 1h, true, true, {}, "update"},
      {"update tried 6 h ago", true, 1h, true, true, {{"update", now.Add(-6h)}}, "update"},
      {"update tried just under 6 h ago",
       true,
       1h,
       true,
       true,
       {{"update", now.Add(-6h + 1s)}},
       ""},
      {"never scanned", false, 0s, true, true, {}, "quick"},
      {"last scan exactly a week ago", false, week, true, true, {}, ""},
      {"last scan a moment over a week ago", false, week + 1s, true, true, {}, "quick"},
      {"quick tried within a day",
       false,
       week + 1s,
       true,
       true,
       {{"quick", now.Add(-24h + 1s)}},
       ""},
      {"quick tried a day ago", false, week + 1s, true, true, {{"quick", now.Add(-24h)}}, "quick"},
      {"definitions without a date", false, 0s, false, true, {}, ""},
      {"no scanner", false, 0s, true, false, {}, ""},
      {"update held back falls through to the scan",
       true,
       0s,
       true,
       true,
       {{"update", now.Add(-1h)}},
       "quick"},
      {"nameless engine", true, 0s, true, true, {}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedEngine>(clock_);
    // A new daemon under its own name, care0, care1 and so on, keeps one row's action and attempts
    // out of the next.
    Daemon& d = Idle(engine, true, "care" + std::to_string(n++));
    antivirus::Status s = ScriptedEngine::Healthy(now);
    s.Engine = c.engine;
    s.UpdateDue = c.update_due;
    // An age of 0 becomes the zero time, which avCare reads as never scanned, not as scanned just
    // now.
    s.QuickScan = c.scan_age == 0s ? base::Time() : now.Add(-c.scan_age);
    if (!c.dated) s.SigUpdated = base::Time();
    // Leaves "quick" out of the abilities, which must suppress the scan even though none was ever
    // made.
    if (!c.can_quick) s.Can = {"update"};
    SetTries(d, c.tries);
    Care(d, now, s);
    auto started = Latest(d);
    EXPECT_EQ(started ? started->Kind : "", c.want);
    if (started) {
      EXPECT_EQ(started->By, "auto");
    }
  }
}

// Covers avStart's refusals, then the single slot for a running action, then how a failure is
// recorded.
TEST_F(AVTest, OneActionAtATimeAndRefusals) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  // Keeps the started action from finishing until the test lets it, so the busy state can be
  // examined without a race.
  engine->HoldActions(true);
  Daemon& d = Idle(engine);
  CountDone(d);

  struct Refusal {
    std::string kind, path, text;
  };
  // In the order avStart checks them: an unknown word, an ability the engine lacks, a folder scan
  // without a folder.
  const Refusal refusals[] = {
      {"scan", "", "unknown antivirus action \"scan\""},
      {"", "", "unknown antivirus action \"\""},
      {"realtime", "", "Test engine cannot be asked for that on this device"},
      {"folder", "", "choose a folder to scan"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Start(d, r.kind, r.path).Message(), r.text) << r.kind;
  EXPECT_FALSE(Latest(d)) << "a refusal starts nothing";

  ASSERT_FALSE(Start(d, "update", ""));
  ASSERT_TRUE(engine->WaitActions(1));
  base::Error busy = Start(d, "quick", "");
  EXPECT_EQ(busy.Message(), "Update is running; wait for it to finish");
  // avCommand relies on finding this type inside the general error, so the type is checked as well
  // as the text.
  ASSERT_NE(base::As<avBusy>(busy), nullptr);
  EXPECT_EQ(base::As<avBusy>(busy)->kind, "update");
  AVView running = d.AntivirusView();
  ASSERT_TRUE(running.Running);
  EXPECT_EQ(running.Running->Kind, "update");
  EXPECT_TRUE(running.Running->Ended.IsZero());

  // The failure is set while the action is still held, so the release lets it end with this error.
  engine->FailActions(base::NewError("mirror unreachable"));
  engine->HoldActions(false);
  ASSERT_TRUE(WaitDone(1));
  AVView after = d.AntivirusView();
  EXPECT_FALSE(after.Running);
  ASSERT_TRUE(after.Last);
  EXPECT_EQ(after.Last->Error, "mirror unreachable");
  EXPECT_FALSE(after.Last->Ended.IsZero());
  EXPECT_TRUE(Logged("antivirus: Update failed: mirror unreachable"));
  // Nothing was read before the action, so the single reading is the one that follows it, and it
  // happens after a failure too.
  EXPECT_EQ(engine->Reads().size(), 1u) << "the view is read again after the action";
  // The refused quick scan never reached the engine.
  EXPECT_THAT(engine->Actions(), ElementsAre("update"));
}

// The status has an update due and both checks ask for care, so an action here would mean that a
// reading about to be repeated, or its repeat, had started care.
TEST_F(AVTest, ConcurrentChecksReadTwiceWithoutCare) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  antivirus::Status due = ScriptedEngine::Healthy(clock_.Now());
  due.UpdateDue = true;
  engine->Readings({due});
  engine->HoldReadings(true);
  Daemon& d = Idle(engine);

  std::jthread first([&d] { Check(d, base::Context(), true); });
  // Waits until the first check is inside the engine. Without this the second call might become
  // the reader itself and block on the hold.
  ASSERT_TRUE(engine->WaitReads(1));
  Check(d, base::Context(), true);  // returns at once: a reading runs
  engine->HoldReadings(false);
  first.join();
  // The held reading and one repeat for the call that came in between.
  EXPECT_EQ(engine->Reads().size(), 2u);
  EXPECT_FALSE(Latest(d)) << "a repeated reading does no care";
}

TEST_F(AVTest, SignedOutShowsAndSendsNothing) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  Daemon& d = Idle(engine, false);
  Check(d, base::Context(), true);
  // The check leaves before asking the engine anything when there is no node token.
  EXPECT_TRUE(engine->Reads().empty());
  EXPECT_FALSE(d.AntivirusView().Report);
  auto [report, done] = Heartbeat(d);
  EXPECT_FALSE(report);
  EXPECT_EQ(done, 0);
}

// Failures in a row replace one another's sentence on the last assessment,
// and a device that cannot be read for a while is not shown as protected.
TEST_F(AVTest, FailedReadingsDoNotGrowTheReport) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  base::Result<antivirus::Status> boom = std::unexpected(base::NewError("boom"));
  antivirus::Status warn = ScriptedEngine::Healthy(clock_.Now());
  warn.Checks = {{"defs", "Definitions", "warn", "4 days old", "Update the definitions."}};
  // Seven readings, used in order: a failure with no assessment yet, a good one, three failures on
  // top of it, a warning, and a failure on top of the warning.
  engine->Readings({boom, ScriptedEngine::Healthy(clock_.Now()), boom, boom, boom, warn, boom});
  Daemon& d = Idle(engine);

  Check(d, {}, false);
  auto first = Report(d);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Level, "attention");
  // With no earlier assessment the sentence lacks "just now", and the report gets a single "read"
  // check in place of real ones.
  EXPECT_THAT(first->Reasons, ElementsAre("Vrin Antivirus could not read Test engine: boom"));
  ASSERT_EQ(first->Checks.size(), 1u);
  EXPECT_EQ(first->Checks[0],
            (control::AVCheck{"read", "Protection", "warn", "Unknown",
                              "Vrin Antivirus could not read Test engine: boom"}));
  EXPECT_EQ(d.AntivirusView().Error, "boom");

  Check(d, {}, false);
  auto good = Report(d);
  EXPECT_EQ(good->Level, "protected");
  EXPECT_TRUE(good->Reasons.empty());
  // The good reading clears the stored error, so the view stops showing it.
  EXPECT_EQ(d.AntivirusView().Error, "");

  const std::string failed = "Vrin Antivirus could not read Test engine just now: boom";
  // The first failure keeps the assessed level; from the second in a row "protected" drops to
  // "attention".
  const char* levels[] = {"protected", "attention", "attention"};
  for (const char* level : levels) {
    Check(d, {}, false);
    auto r = Report(d);
    EXPECT_EQ(r->Level, level);
    // Exactly one sentence after each failure: the report is rebuilt from the last assessment, not
    // from the previous failure report.
    EXPECT_THAT(r->Reasons, ElementsAre(failed));
    EXPECT_EQ(r->Checks, good->Checks);
    // The time stays that of the good reading, so the report does not claim a check that failed.
    EXPECT_EQ(r->Checked, good->Checked);
  }

  Check(d, {}, false);  // a good reading clears the failures
  Check(d, {}, false);
  auto r = Report(d);
  EXPECT_EQ(r->Level, "attention");
  // The failure sentence comes first and the assessment's own reason stays behind it.
  EXPECT_THAT(r->Reasons, ElementsAre(failed, "Update the definitions."));
}

// A caller that stops waiting leaves the reading running; its result is
// kept when it arrives.
TEST_F(AVTest, ReadingOutlivesTheCallerThatAskedForIt) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  engine->HoldReadings(true);
  Daemon& d = Idle(engine);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread caller([&d, ctx] { (void)d.AntivirusCheck(ctx); });
  // The caller gives up only once the reading is truly under way; cancelling sooner would not test
  // an interrupted wait.
  ASSERT_TRUE(engine->WaitReads(1));
  cancel();
  // Returns although the engine is still held, which shows that the wait follows the caller's
  // context and the reading does not.
  caller.join();
  EXPECT_FALSE(Report(d));
  engine->HoldReadings(false);
  // The report is stored before this line is logged, so seeing the line means the report can be
  // read.
  ASSERT_TRUE(WaitLog("antivirus: protected []"));
  ASSERT_TRUE(Report(d));
  EXPECT_EQ(Report(d)->Level, "protected");
  EXPECT_EQ(d.AntivirusView().Error, "");
}

TEST_F(AVTest, HeartbeatAndAccountCommands) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  Daemon& d = Idle(engine);
  CountDone(d);
  // A heartbeat before the first reading carries no report but still gives the last command
  // number, here 0.
  auto [none, zero] = Heartbeat(d);
  EXPECT_FALSE(none) << "no report before the first reading";
  EXPECT_EQ(zero, 0);

  Check(d, {}, false);
  // Holding the first action lets the later commands meet a running one.
  engine->HoldActions(true);
  Command(d, std::nullopt);
  Command(d, control::AVCommand{0, "quick"});  // not above the last taken (0)
  EXPECT_FALSE(Latest(d));

  Command(d, control::AVCommand{5, "quick"});
  ASSERT_TRUE(engine->WaitActions(1));
  EXPECT_EQ(Latest(d)->By, "account");
  auto [report, done] = Heartbeat(d);
  ASSERT_TRUE(report);
  // The stored report was made before the scan; the heartbeat fills in the running action when it
  // is asked.
  EXPECT_EQ(report->Running, "quick");
  EXPECT_EQ(done, 5);
  // The number is on disk while the scan still runs, so a restart in the middle would not take
  // command 5 again.
  EXPECT_EQ(*base::ReadFile(Dir("av/antivirus.json")), "{\n  \"done_cmd\": 5\n}");

  Command(d, control::AVCommand{6, "update"});  // meets another action: not taken
  // Still 5, so the server keeps sending 6 until the device is free.
  EXPECT_EQ(Heartbeat(d).second, 5);
  Command(d, control::AVCommand{7, "quick"});  // the same kind runs: served
  // The running quick scan answers this request too, so 7 is recorded without a second start.
  EXPECT_EQ(Heartbeat(d).second, 7);
  Command(d, control::AVCommand{5, "full"});  // taken before
  engine->HoldActions(false);
  ASSERT_TRUE(WaitDone(1));
  // Out of 6, 7 and the repeated 5, none started anything: one quick scan is all the engine saw.
  EXPECT_THAT(engine->Actions(), ElementsAre("quick"));

  Command(d, control::AVCommand{8, "realtime"});  // refused for good
  // A refusal that is not "busy" still moves the number on; otherwise the server would send the
  // command again without end.
  EXPECT_EQ(Heartbeat(d).second, 8);
  EXPECT_TRUE(Logged(
      "antivirus: account page asked for realtime: Test engine cannot be asked for that on this "
      "device"));
  EXPECT_EQ(Heartbeat(d).first->Running, "");
}

// The routes over a real local API server, through the local API client
// where it has a call.
class AVRoutesTest : public AVTest {
 protected:
  struct Answer {
    int status;
    base::json::Value body;
  };
  // Posts raw text so that malformed bodies can be sent, which the typed client would not allow. A
  // failed request gives status 0 and an empty value.
  Answer Post(std::string_view path, std::optional<std::string> body) {
    base::HTTPClient http;
    base::HTTPRequest req{.method = "POST",
                          .url = "http://" + srv_->Addr() + std::string(path),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body)};
    // A missing body is sent as an empty one, which the route must refuse as invalid JSON.
    if (!req.body) req.body = "";
    auto r = http.Do(base::Context(), req, 1 << 20);
    EXPECT_TRUE(r) << r.error();
    auto v = base::json::Parse(r ? r->body : "");
    return {r ? r->status : 0, v ? *v : base::json::Value()};
  }
  base::json::Value Get() {
    base::HTTPClient http;
    auto r = http.Do(base::Context(), {.url = "http://" + srv_->Addr() + "/antivirus"}, 1 << 20);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    return *base::json::Parse(r->body);
  }
  void Serve(Daemon& d) {
    auto srv = serveLocalAPI("127.0.0.1:0", [&d](Mux& m) { d.avRoutes(m); },
                             {.admin = [](int) { return true; }});
    ASSERT_TRUE(srv) << srv.error();
    srv_ = std::move(*srv);
  }
  // The routes hold a pointer to the daemon, so the server goes before the base fixture is torn
  // down.
  void TearDown() override {
    srv_.reset();
    AVTest::TearDown();
  }
  std::unique_ptr<LocalServer> srv_;
};

TEST_F(AVRoutesTest, ViewActionsAndCare) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  Daemon& d = Idle(engine);
  // The view starts background readings only when the loop is marked as running; no real loop runs
  // here, so the readings counted below come from the requests and actions.
  SetLooping(d);
  CountDone(d);
  Serve(d);
  Local local = NewLocal(srv_->Addr());

  // Before the first reading: no report, and a reading starts behind it.
  EXPECT_EQ(Get().dump(), R"({"supported":true,"engine":"Test engine","primary":false,)"
                          R"("tamper":false,"auto":true})");
  ASSERT_TRUE(engine->WaitReads(1));
  // The reading runs behind the first answer, so the next request waits until its result is stored
  // and logged.
  ASSERT_TRUE(WaitLog("antivirus: protected []"));
  base::json::Value fresh = Get();
  EXPECT_EQ(fresh["report"]["level"], "protected");
  EXPECT_EQ(fresh["primary"], true);
  EXPECT_EQ(fresh["engine_version"], "1.0");
  // The clock has not moved, so the report's age is 0, well within the 60 s.
  EXPECT_EQ(engine->Reads().size(), 1u) << "a fresh report is not read again";

  struct Bad {
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  // Refusals by avStart answer 409, bodies that cannot be used answer 400. The last row's 17 KiB
  // text exceeds the route's 16 KiB limit, and is reported like broken JSON.
  const Bad bad[] = {
      {R"({"action":"folder"})", 409, "choose a folder to scan"},
      {R"({"action":"scan"})", 409, "unknown antivirus action \"scan\""},
      {"{}", 409, "unknown antivirus action \"\""},
      {"not json", 400, "invalid JSON"},
      {std::nullopt, 400, "invalid JSON"},
      {R"({"action":")" + std::string(17 << 10, 'x') + "\"}", 400, "invalid JSON"},
  };
  for (const auto& b : bad) {
    Answer a = Post("/antivirus/run", b.body);
    EXPECT_EQ(a.status, b.status) << b.error;
    EXPECT_EQ(a.body.dump(), base::json::Value({{"error", b.error}}).dump());
  }
  EXPECT_FALSE(Latest(d));

  engine->HoldActions(true);
  auto started = local.AntivirusRun("folder", "/srv/photos");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->Running);
  EXPECT_EQ(started->Running->Path, "/srv/photos");
  EXPECT_EQ(started->Running->By, "you");
  // The report inside the view names the running action too, although it was made before the scan
  // began.
  EXPECT_EQ(started->Report->Running, "folder");
  auto second = local.AntivirusRun("quick", "");
  ASSERT_FALSE(second);
  // The refusal text travels through the server and the client unchanged.
  EXPECT_EQ(second.error().Message(), "Folder scan is running; wait for it to finish");
  engine->HoldActions(false);
  ASSERT_TRUE(WaitDone(1));

  ASSERT_FALSE(local.SetAntivirusAuto(false));
  EXPECT_EQ(*base::ReadFile(Dir("av/antivirus.json")), "{\n  \"auto_off\": true\n}");
  Answer on = Post("/antivirus/auto", R"({"auto":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body["auto"], true);
  EXPECT_EQ(*base::ReadFile(Dir("av/antivirus.json")), "{}");
  // An absent key leaves the request's default of false, so an empty object switches care off.
  EXPECT_EQ(Post("/antivirus/auto", "{}").body["auto"], false) << "a missing key is off";
  EXPECT_EQ(Post("/antivirus/auto", "[").status, 400);

  // Taken after the folder scan is counted as done, so the reading that follows an action is
  // already included.
  size_t reads = engine->Reads().size();
  auto checked = local.AntivirusCheck();
  ASSERT_TRUE(checked) << checked.error();
  // Unlike the plain view, a check answers after its reading, so the count can be compared without
  // waiting.
  EXPECT_EQ(engine->Reads().size(), reads + 1);
  EXPECT_TRUE(checked->Last);
  EXPECT_FALSE(checked->Auto);

  // A report older than a minute is read again behind the view.
  clock_.Advance(61s);
  Get();
  ASSERT_TRUE(engine->WaitReads(reads + 2));
}

// The poll carries the report and the last command taken; a command from
// the account page starts once, however often it comes.
TEST_F(AVTest, CommandsFromTheControlServerAreTakenOnce) {
  auto engine = std::make_shared<ScriptedEngine>(clock_);
  State st = Registered("svc");
  daemons_.push_back(std::make_unique<Daemon>(st, Cfg("svc")));
  Daemon& d = *daemons_.back();
  Use(d, engine);
  CountDone(d);
  ASSERT_FALSE(d.Start(base::Context()));
  // A reading before the polls, so that they have a report to carry.
  ASSERT_TRUE(d.AntivirusCheck(base::Context()).Report);

  fc_.QueueAVCommand(st.NodeID, {3, "quick"});
  PollNow(d, 2);
  Answered(2);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Latest(d)->By, "account");
  // The same number again, as a server would send it before it has seen the answer; 3 is not above
  // the recorded 3, so it is dropped.
  fc_.QueueAVCommand(st.NodeID, {3, "quick"});  // repeated until the server sees av_done
  PollNow(d, 3);
  Answered(3);
  // One more poll after the repeat, whose body must show the number and the report as they stand
  // afterwards.
  PollNow(d, 4);
  auto polls = Polls();
  auto map = base::json::Decode<control::MapRequest>(polls.back().body);
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->AVDone, 3);
  ASSERT_TRUE(map->Antivirus);
  EXPECT_EQ(map->Antivirus->Level, "protected");
  EXPECT_EQ(map->Antivirus->Engine, "Test engine");
  // Two deliveries, one scan.
  EXPECT_THAT(engine->Actions(), ElementsAre("quick"));
}

}  // namespace
}  // namespace zarkel::client

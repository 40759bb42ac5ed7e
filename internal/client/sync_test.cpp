// The sync loop against the test control server: its period and wakes, how
// an answer reaches the tunnel and state.json, signing in again after a
// refused token, and how failures become the last error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "internal/client/daemon_harness_test.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using SyncTest = DaemonTest;

std::string StateText(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kStateFile));
  return text ? *text : "<" + text.error().Message() + ">";
}

TEST_F(SyncTest, PeriodComesFromTheStateWhenTheNetworkComesUp) {
  struct Case {
    int64_t poll_seconds;
    std::chrono::seconds period;
  };
  for (const Case& c : {Case{0, 15s}, Case{60, 60s}}) {
    SCOPED_TRACE(c.poll_seconds);
    fc_.ClearRequests();
    fc_.SetPollSeconds(c.poll_seconds);
    std::string dir = "state" + std::to_string(c.poll_seconds);
    State st = Registered(dir);
    ASSERT_EQ(st.PollSeconds, c.poll_seconds);
    // A period the server changes later is stored but waits for the next Up.
    fc_.SetPollSeconds(30);
    Daemon& d = Started(st, Cfg(dir));

    base::Time t0 = PollAt(1);
    EXPECT_EQ(t0, clock_.Now()) << "the first poll is at once";
    clock_.Advance(c.period - 1s);
    clock_.Advance(1s);
    EXPECT_EQ(PollAt(2).Sub(t0), c.period);
    clock_.Advance(c.period);
    EXPECT_EQ(PollAt(3).Sub(t0), 2 * c.period);
    EXPECT_EQ(Held(d)->PollSeconds, 30);
    EXPECT_EQ(LoadState(Dir(dir))->PollSeconds, 30);
    daemons_.clear();
  }
}

TEST_F(SyncTest, WakesDuringAPollAddExactlyOnePoll) {
  State st = Registered("state");
  base::CancelFunc release = HoldPoll();
  Daemon& d = Started(st, Cfg("state"));
  base::Time t0 = PollAt(1);  // held at the server
  d.wakeSync();
  d.wakeSync();
  d.wakeSync();
  release();
  EXPECT_EQ(PollAt(2), t0);
  clock_.Advance(15s);
  EXPECT_EQ(PollAt(3).Sub(t0), 15s) << "no second poll for the burst of wakes";
  clock_.Advance(15s);
  EXPECT_EQ(PollAt(4).Sub(t0), 30s);
}

// What the first poll's answer does to the tunnel. The engine's peers are
// emptied behind the daemon's back first, so they show whether the answer
// was handed to it.
TEST_F(SyncTest, AnswerReachesTheTunnelOnlyWhenSomethingChanged) {
  struct Case {
    const char* name;
    enum { kNothing, kEndpoints, kNewDevice } change;
    size_t engine_peers;
    const char* peer_log;  // nullptr: no "peer list changed" line
  };
  const Case cases[] = {
      {"same peers", Case::kNothing, 0, nullptr},
      {"new endpoints", Case::kEndpoints, 1, nullptr},
      {"a new device", Case::kNewDevice, 2, "sync: peer list changed (2 peers)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = std::to_string(n++);
    std::string email = "case" + tag + "@example.com";
    fc_.AddAccount(email, std::string(kPassword));
    fc_.ClearRequests();
    fc_.SetPollSeconds(15);
    ClearLogs();
    State other = Registered("other" + tag, email);
    State st = Registered("state" + tag, email);
    ASSERT_EQ(st.Peers.size(), 1u);

    base::CancelFunc release = HoldPoll();
    Daemon& d = Started(st, Cfg("state" + tag));
    PollAt(1);
    auto eng = Engine(d);
    ASSERT_TRUE(eng);
    ASSERT_EQ(EnginePeers(d).size(), 1u);
    ASSERT_FALSE(eng->SetPeers({}));
    if (c.change == Case::kEndpoints) {
      control::MapRequest req;
      req.Endpoints = {"127.0.0.1:40000"};
      ASSERT_TRUE(control::NewClient(fc_.URL())->Map(base::Context(), other.NodeToken, req));
    } else if (c.change == Case::kNewDevice) {
      Registered("third" + tag, email);
    }
    fc_.SetPollSeconds(20);
    fc_.ClearRequests();  // count the daemon's polls only
    release();
    PollNow(d, 1);  // the first answer has been handled

    EXPECT_EQ(EnginePeers(d).size(), c.engine_peers);
    EXPECT_EQ(Logged("sync: peer list changed"), c.peer_log != nullptr);
    if (c.peer_log) {
      EXPECT_TRUE(Logged(c.peer_log));
    }
    EXPECT_EQ(Peers(d).size(), c.engine_peers == 2 ? 2u : 1u);
    // state.json follows every good poll, also when nothing changed.
    EXPECT_EQ(LoadState(Dir("state" + tag))->PollSeconds, 20);
    daemons_.clear();
  }
}

TEST_F(SyncTest, RefusedTokenSignsInAgainWithTheSameIdentity) {
  State st = Registered("state");
  Daemon& d = Started(st, Cfg("state"));
  PollAt(1);
  auto eng = Engine(d);
  ScriptPoll(401, R"({"error":"token expired"})");
  PollNow(d, 2);
  HoldPoll();
  PollNow(d, 3);  // the re-registration is over

  EXPECT_TRUE(Logged("sync: control: unauthorized: token expired; signing in again"));
  auto regs = fc_.Requests(kRegister);
  auto req = base::json::Decode<control::RegisterRequest>(regs.back().body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->NodeToken, st.NodeToken);
  EXPECT_EQ(req->Email, "");
  EXPECT_EQ(Engine(d), eng) << "same node, address and relay token: no restart";
  EXPECT_FALSE(Logged("identity changed"));
  EXPECT_EQ(LastError(d), "");
}

// A switch turned while the device signs in again stays turned: the new
// identity keeps the settings held when it arrives, not those of the poll.
TEST_F(SyncTest, SettingsChangedWhileSigningInAgainAreKept) {
  State st = Registered("state");
  Daemon& d = Started(st, Cfg("state"));
  PollAt(1);
  size_t regs = fc_.Requests(kRegister).size();
  auto [gate, open] = base::WithCancel(base::Context());
  gates_.push_back(open);
  testing::Scripted held;
  held.hold = gate;
  held.pass = true;
  fc_.Script(std::string(kRegister), held);
  ScriptPoll(401, R"({"error":"token expired"})");
  PollNow(d, 2);
  ASSERT_TRUE(fc_.WaitRequests(kRegister, regs + 1));
  ASSERT_FALSE(d.SetShare(false));
  ASSERT_FALSE(d.AddService({.Name = "web", .Port = 8080}));
  open();
  HoldPoll();
  PollNow(d, 3);  // the re-registration is over

  EXPECT_TRUE(Held(d)->ShareOff);
  EXPECT_EQ(Held(d)->Services.size(), 1u);
  EXPECT_TRUE(LoadState(Dir("state"))->ShareOff);
}

TEST_F(SyncTest, ForgottenDeviceShowsBothErrorsAndKeepsPolling) {
  State st = Registered("state");
  Daemon& d = Started(st, Cfg("state"));
  PollAt(1);
  Answered(1);
  auto eng = Engine(d);
  fc_.Forget(st.NodeID);
  PollNow(d, 2);
  HoldPoll();
  clock_.Advance(15s);
  PollAt(3);  // the next period polls again

  EXPECT_EQ(LastError(d),
            "control: unauthorized: unknown device token (re-register failed: control: "
            "unauthorized: unknown device token)");
  EXPECT_EQ(Engine(d), eng);
}

TEST_F(SyncTest, AccountlessDeviceRegistersAfreshWhenItsTokenIsRefused) {
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL();
  auto st = RegisterAnonymous(base::Context(), std::nullopt, cfg);
  ASSERT_TRUE(st) << st.error();
  Daemon& d = Started(*st, Cfg("state"));
  PollAt(1);
  auto eng = Engine(d);

  // 403 to the poll: the stored token still registers, same identity.
  ScriptPoll(403, R"({"error":"forbidden"})");
  PollNow(d, 2);
  PollNow(d, 3);
  auto req = base::json::Decode<control::RegisterRequest>(fc_.Requests(kRegister).back().body);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Anonymous);
  EXPECT_EQ(req->NodeToken, st->NodeToken);
  EXPECT_EQ(Held(d)->VrinID, st->VrinID);
  EXPECT_EQ(Engine(d), eng);

  // The server forgot it: a new registration, a new Vrin ID, a new engine.
  Answered(3);
  fc_.Forget(st->NodeID);
  PollNow(d, 4);
  PollNow(d, 5);
  auto held = Held(d);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Anonymous);
  EXPECT_NE(held->VrinID, st->VrinID);
  EXPECT_EQ(held->PrivateKey, st->PrivateKey);
  EXPECT_TRUE(Logged(fmt::format("identity changed (node {}, ip {}); restarting engine",
                                 held->NodeID, held->NodeIP)));
  ASSERT_TRUE(Engine(d));
  EXPECT_NE(Engine(d), eng);
  EXPECT_EQ(fc_.Requests(kMap).back().Header("Authorization"), "Bearer " + held->NodeToken);
}

// The State a re-registration makes is held and saved in one step, the
// settings it carries over included: state.json never lags behind the
// held State (nor can another save of the held State come between).
TEST_F(SyncTest, ReRegistrationSavesWhatItHolds) {
  State st = Registered("state");
  st.ShareOff = true;
  st.RemoteOn = true;
  Config cfg = Cfg("state");
  cfg.Anonymous = true;
  Daemon& d = Started(st, cfg);
  PollAt(1);
  Answered(1);
  fc_.Forget(st.NodeID);
  PollNow(d, 2);
  HoldPoll();
  PollNow(d, 3);  // the re-registration is over; no poll has saved since

  ASSERT_TRUE(Logged("this PC was removed from its account"));
  auto held = Held(d);
  auto saved = LoadState(Dir("state"));
  ASSERT_TRUE(held && saved);
  EXPECT_NE(held->NodeToken, st.NodeToken);
  EXPECT_EQ(saved->NodeToken, held->NodeToken);
  EXPECT_TRUE(saved->ShareOff);
  EXPECT_TRUE(saved->RemoteOn);
}

// A restart that cannot bring the new identity up leaves the network down
// and ends the loop: no poll runs on without a tunnel, and the next Up
// starts the only loop.
TEST_F(SyncTest, FailedRestartEndsTheLoop) {
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL();
  auto st = RegisterAnonymous(base::Context(), std::nullopt, cfg);
  ASSERT_TRUE(st) << st.error();
  auto no_tun = std::make_shared<std::atomic<bool>>(false);
  Config dcfg = Cfg("state");
  dcfg.TUNFactory = [no_tun, make = dcfg.TUNFactory](std::string_view name,
                                                     int mtu) -> base::Result<engine::SystemTUN> {
    if (*no_tun) return std::unexpected(base::NewError("no device left"));
    return make(name, mtu);
  };
  Daemon& d = Started(*st, dcfg);
  PollAt(1);
  Answered(1);

  *no_tun = true;
  fc_.Forget(st->NodeID);
  PollNow(d, 2);
  ASSERT_TRUE(WaitLog("restarting engine"));
  clock_.Advance(15s);  // a loop still running would poll at this tick
  d.Down();             // joins the loop
  EXPECT_FALSE(Engine(d));
  EXPECT_THAT(LastError(d), HasSubstr("(re-register failed: create tun: no device left)"));
  EXPECT_EQ(Polls().size(), 2u);

  *no_tun = false;
  ASSERT_FALSE(d.Up());
  PollAt(3);
  EXPECT_EQ(Polls().back().Header("Authorization"), "Bearer " + Held(d)->NodeToken);
}

TEST_F(SyncTest, FailedPollsKeepTheLastGoodState) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string last_error;  // a part of it; empty: nothing shown yet
  };
  const Case cases[] = {
      {"503 for a moment", 503, R"({"error":"busy"})", ""},
      {"not JSON", 200, "<html>", "json"},
      {"wrong types", 200, R"({"peers": 5, "poll_seconds": "soon"})", "json"},
      {"404", 404, R"({"error":"no such route"})", "control: POST /api/v1/map: 404 no such route"},
  };
  Registered("other");
  State st = Registered("state");
  Daemon& d = Started(st, Cfg("state"));
  PollAt(1);
  base::CancelFunc quiet = HoldPoll(503, R"({"error":"busy"})");
  PollNow(d, 2);  // the first answer has been handled
  std::string text = StateText(Dir("state"));
  auto peers = Peers(d);
  ASSERT_EQ(peers.size(), 1u);
  Registered("third");  // an answer that were used would change the peers
  quiet();
  size_t n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPoll(c.status, c.body);
    base::CancelFunc release = HoldPoll(c.status, c.body);
    PollNow(d, ++n);
    PollNow(d, ++n);  // held: the first failed answer has been handled

    if (c.last_error.empty()) {
      EXPECT_EQ(LastError(d), "");
    } else {
      EXPECT_THAT(LastError(d), HasSubstr(c.last_error));
    }
    EXPECT_EQ(Peers(d), peers);
    EXPECT_EQ(Held(d)->Peers, st.Peers);
    EXPECT_EQ(StateText(Dir("state")), text);
    EXPECT_TRUE(Engine(d));
    release();
  }
  EXPECT_TRUE(Logged("sync: control: POST /api/v1/map: 404 no such route"));
}

TEST_F(SyncTest, ServerTroubleShowsOnlyAfter90Seconds) {
  auto status = [](int code) {
    return base::Make(control::StatusError{"POST", "/api/v1/map", code, "x"});
  };
  Daemon d(std::nullopt, Cfg("state"));
  base::Time first = clock_.Now();
  auto civil = first.Local().ToCivil();
  std::string down = fmt::format(
      "Cannot reach the VELDOR Vrin server since {:02d}:{:02d}. Retrying; devices that are "
      "already connected stay connected.",
      civil.hour, civil.minute);

  struct Step {
    std::chrono::seconds advance;
    int code;  // 0: a successful poll
    std::string want;
  };
  const Step steps[] = {
      {0s, 503, ""},
      {60s, 429, ""},  // 60 s: still quiet
      {29s, 500, ""},  // 89 s
      {1s, 503, down},
      {10s, 404, "control: POST /api/v1/map: 404 x"},  // at once; the run goes on
      {10s, 502, down},
      {0s, 0, ""},
      {0s, 503, ""},  // a new run starts
      {0s, 404, "control: POST /api/v1/map: 404 x"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    clock_.Advance(s.advance);
    if (s.code == 0) {
      SetError(d, {});
    } else {
      SyncError(d, status(s.code));
    }
    EXPECT_EQ(LastError(d), s.want);
  }
}

TEST(UnreachableTest, ServerAndNetworkTroubleOnly) {
  testing::FakeControl fc;
  ASSERT_FALSE(fc.Start());
  auto api = control::NewClient(fc.URL());
  auto poll = [&](int status, std::string body) {
    fc.Script("POST /api/v1/map", {status, std::move(body)});
    auto r = api->Map(base::Context(), "token", {});
    EXPECT_FALSE(r);
    return r ? base::Error() : r.error();
  };
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  std::vector<Case> cases = {
      {"500", poll(500, "{}"), true},
      {"503", poll(503, "{}"), true},
      {"429", poll(429, "{}"), true},
      {"404", poll(404, "{}"), false},
      {"400", poll(400, "{}"), false},
      {"401", poll(401, "{}"), false},
      {"403", poll(403, "{}"), false},
      {"an answer that does not decode", poll(200, "[1,"), false},
      {"wrapped 503", base::Wrap(poll(503, "{}"), "sync"), true},
  };
  // A request that times out.
  {
    testing::Scripted held;
    auto [gate, open] = base::WithCancel(base::Context());
    held.hold = gate;
    fc.Script("POST /api/v1/map", held);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 20ms);
    auto r = api->Map(ctx, "token", {});
    open();
    ASSERT_FALSE(r);
    cases.push_back({"time-out", r.error(), true});
  }
  fc.Stop();
  // Nobody listens any more: the connection is refused.
  auto refused = api->Map(base::Context(), "token", {});
  ASSERT_FALSE(refused);
  cases.push_back({"refused", refused.error(), true});

  for (const auto& c : cases) {
    EXPECT_EQ(unreachable(c.err), c.want) << c.name << ": " << c.err;
  }
}

TEST(UserTextTest, ServerTextOrMessage) {
  auto status = [](std::string text) {
    return base::Make(control::StatusError{"POST", "/api/v1/login", 409, std::move(text)});
  };
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {status("that name is taken"), "that name is taken"},
      {base::Wrap(status("that name is taken"), "rename"), "that name is taken"},
      {status(""), "control: POST /api/v1/login: 409 "},
      {base::WrapAs(control::ErrUnauthorized, "control: unauthorized: wrong e-mail or password"),
       "wrong e-mail or password"},
      {base::NewError("disk full"), "disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(userText(c.err), c.want) << c.err;
}

// An echo service on loopback that answers every GET with the caller's
// address and counts the requests.
class EchoServer {
 public:
  EchoServer()
      : srv_([this](base::ServerRequest& req, base::ServerResponse& res) {
          res.body = base::SplitHostPort(req.remote_addr)->first + "\n";
          count_++;
        }) {
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    EXPECT_FALSE(srv_.Start(std::move(*l)));
  }
  ~EchoServer() { srv_.Shutdown(0s); }
  std::string URL() const { return "http://" + srv_.Addr() + "/"; }
  int Count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
  base::HTTPServer srv_;
};

// What the process holds: its threads and its address space (a thread that
// ended but was never joined keeps its stack mapped).
struct Footprint {
  size_t threads = 0;
  int64_t vm_kib = 0;
  static Footprint Now() {
    Footprint f;
    f.threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator());
    auto status = base::ReadFile("/proc/self/status");
    if (status) {
      auto at = status->find("VmSize:");
      if (at != std::string::npos) f.vm_kib = std::stoll(status->substr(at + 7));
    }
    return f;
  }
};

// Each answered poll probes the public address only when the last probe is
// more than 10 minutes old, and a probe's task leaves nothing behind: a
// thousand polls, half of them due, hold the process's threads and memory.
TEST_F(SyncTest, PublicAddressProbesOnlyWhenDueAndLeavesNoThreadBehind) {
  EchoServer echo;
  fc_.SetPollSeconds(30 * 24 * 3600);  // only wakes poll
  State st = Registered("state");
  Config cfg = Cfg("state");
  cfg.IPEcho = echo.URL();
  Daemon& d = Started(st, cfg);

  int probes = 0;
  auto probed = [&] {
    probes++;
    // The probe has ended once it stored its time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Internet(d).second != clock_.Now() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(Internet(d).second, clock_.Now()) << "probe " << probes << " never ended";
  };
  PollAt(1);
  probed();
  EXPECT_EQ(Internet(d).first, "127.0.0.1");
  EXPECT_EQ(d.GetStatus().InternetIP, "127.0.0.1");
  // A start probes again 3 s and 20 s later; one at a time here, so that a
  // jump of the clock below does not wake them together with a poll's.
  clock_.Advance(3s);
  probed();
  clock_.Advance(17s);
  probed();

  Footprint before = Footprint::Now();
  for (size_t n = 2; n <= 1001; n++) {
    bool due = n % 2 == 0;
    if (!due) {
      PollNow(d, n);
      continue;
    }
    base::CancelFunc release = HoldPoll();
    PollNow(d, n);
    // While the server holds this poll, the one before has been handled.
    clock_.Advance(10min + 1s);
    release();
    probed();
  }
  // The last probe's thread and the echo server's may still be on their
  // way out; a thread left behind would stay.
  Footprint after = Footprint::Now();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       after.threads > before.threads + 1 && std::chrono::steady_clock::now() < until;
       after = Footprint::Now()) {
    std::this_thread::sleep_for(1ms);
  }
  daemons_.clear();  // joins whatever is still running
  EXPECT_EQ(echo.Count(), probes) << "a probe for each due poll and for no other";
  EXPECT_EQ(probes, 503);
  EXPECT_LE(after.threads, before.threads + 1);
  // 500 leaked stacks would be gigabytes.
  EXPECT_LT(after.vm_kib - before.vm_kib, 256 * 1024);
}

}  // namespace
}  // namespace zarkel::client

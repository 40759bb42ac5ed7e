// Remote desktop in the service: settings and the PIN, admission of
// viewers on socket pairs with a real agent host behind them, the view
// bridge and the heartbeats of outgoing sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "internal/base/http.h"
#include "internal/client/local_mux.h"
#include "internal/client/local_server.h"

#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"
#include "internal/keys/keys.h"
#include "internal/netstack/netstack.h"
#include "internal/remote/fakes_test.h"
#include "internal/remote/remote.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace zarkel::client {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;
namespace fakes = remote::fakes;

// Time that moves only while the code under test waits on it, one second
// (or the step a test sets) at a time: waits end in order, and a test reads
// how long they were.
class AutoClock {
 public:
  AutoClock() {
    mover_ = std::thread([this] {
      for (;;) {
        clock.BlockUntilWaiters(1);
        if (done_) return;
        {
          std::unique_lock lock(hold_mu_);
          hold_cv_.wait(lock, [&] { return !held_ || done_; });
        }
        if (done_) return;
        size_t waiting = clock.Waiters();
        clock.Advance(base::Duration(step_.load()));
        // Gives a waiter whose time came the chance to leave before the
        // clock moves again. A bound in real time, not in turns given up:
        // on a loaded machine each turn can last a whole time slice.
        (void)clock.BlockUntilWaitersBelow(waiting, 100ms);
      }
    });
  }
  ~AutoClock() {
    {
      std::lock_guard lock(hold_mu_);
      done_ = true;
      hold_cv_.notify_all();
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread waiter([&, ctx = ctx] { clock.WaitFor(ctx, 24h); });
    mover_.join();
    cancel();
    waiter.join();
  }
  base::FakeClock clock;
  // Longer steps for tests whose waits are all multiples of them.
  void Step(base::Duration d) { step_.store(d.count()); }
  // Stops the clock until released.
  void Hold(bool held = true) {
    std::lock_guard lock(hold_mu_);
    held_ = held;
    hold_cv_.notify_all();
  }

 private:
  std::atomic<base::Duration::rep> step_{base::Duration(1s).count()};
  std::atomic<bool> done_{false};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::thread mover_;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(identity()); }

  void Make(std::optional<State> st, std::string server = "http://127.0.0.1:1") {
    if (st) st->ServerURL = server;
    Config cfg;
    cfg.SkipNetcfg = true;
    cfg.Clock = &time_.clock;
    cfg.Logf = log_.Logf();
    cfg.RemoteBeat = beat_;
    // The viewer port on a loopback port of the system's choice.
    cfg.VrinListen = [this](std::string_view addr) -> base::Result<std::unique_ptr<base::Listener>> {
      if (listen_hook_) return listen_hook_(addr);
      auto l = base::ListenTCP("127.0.0.1:0");
      if (l) {
        std::lock_guard lock(listen_mu_);
        listening_ = (*l)->Addr();
        listen_cv_.notify_all();
      }
      return l;
    };
    d_.reset();
    d_ = std::make_unique<Daemon>(std::move(st), cfg);
  }

  static State identity() {
    State st;
    st.Email = "ann@example.com";
    st.DeviceName = "desk";
    st.NodeToken = "token";
    st.NodeID = 7;
    st.NodeIP = "100.64.0.7";
    st.VrinID = "123456789";
    st.RemoteOn = true;
    return st;
  }

  static control::Node peer(uint32_t id, std::string name, std::string ip) {
    control::Node n;
    n.ID = id;
    n.Name = std::move(name);
    n.IP = std::move(ip);
    n.PublicKey = "key-" + std::to_string(id);
    return n;
  }

  RemoteDesk& rm() { return d_->remote(); }
  void setPeers(std::vector<control::Node> peers) {
    std::lock_guard lock(d_->mu_);
    d_->peers_ = std::move(peers);
  }
  // Sessions as the last map answer left them, their guests in the tunnel.
  void setSessions(std::vector<control::Session> sessions) {
    std::lock_guard lock(d_->mu_);
    d_->guest_list_.clear();
    for (const auto& s : sessions) {
      if (s.Guest) d_->guest_list_.push_back(s.Peer);
    }
    d_->sessions_ = std::move(sessions);
  }
  std::string pin() {
    std::lock_guard lock(rm().rmMu);
    return rm().rmPIN;
  }
  std::vector<RemoteGrant> grants() {
    std::lock_guard lock(d_->mu_);
    return d_->st_->RemoteUnattended;
  }
  bool takeSlot(const std::string& source) { return rm().takeSlot(source); }
  int slotsOf(const std::string& source) {
    std::lock_guard lock(rm().rmMu);
    auto it = rm().unadmitted.find(source);
    return it == rm().unadmitted.end() ? 0 : it->second;
  }
  int wrongPINs() {
    std::lock_guard lock(rm().rmMu);
    return rm().rmWrong;
  }
  void freeSlot(const std::string& source) { rm().freeSlot(source); }
  // An outgoing session with conns views, as OpenView leaves it.
  std::shared_ptr<outSession> outgoing(int64_t id, int conns, bool guest = false,
                                       std::string pin = "") {
    auto out = std::make_shared<outSession>();
    out->sess.ID = id;
    out->sess.Guest = guest;
    out->pin = std::move(pin);
    std::tie(out->stop, out->close_stop) = base::WithCancel(base::Context::Background());
    track(out, conns);
    return out;
  }
  void track(const std::shared_ptr<outSession>& out, int conns) {
    std::lock_guard lock(rm().rmMu);
    rm().outs[out->sess.ID] = out;
    out->conns = conns;
  }
  std::pair<bool, std::string> ended(const std::shared_ptr<outSession>& out) {
    std::lock_guard lock(rm().rmMu);
    return {out->ended, out->why};
  }
  bool listed(int64_t id) {
    std::lock_guard lock(rm().rmMu);
    return rm().outs.contains(id);
  }
  // Reads past the agent's screen updates to the next message of type.
  static remote::Message nextOf(fakes::Viewer& v, uint8_t type) {
    for (;;) {
      auto m = v.Next();
      if (m.type == type || m.type == 0xff) return m;
    }
  }

  // A screen agent on loopback, registered as the tray does.
  void startAgent() {
    remote::SessionHooks hooks;
    hooks.new_screen = []() -> base::Result<std::unique_ptr<remote::Screen>> {
      return std::make_unique<fakes::FakeScreen>(64, 48);
    };
    hooks.new_input = [] { return std::make_unique<fakes::FakeInput>(); };
    hooks.show_banner = [](const std::string&, std::function<void()>) {
      return std::function<void()>([] {});
    };
    hooks.new_display = [] { return std::unique_ptr<remote::Display>(); };
    auto host = remote::NewHostWith(std::move(hooks));
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    serving_ = std::thread([h = host_.get()] { h->Serve(); });
    ASSERT_FALSE(rm().RegisterAgent(host_->Port(), host_->Token(), ::getuid()));
  }

  // The test plays the tray's agent for viewers from "laptop", which has an
  // unattended grant: its listener, registered with kAgentToken.
  static constexpr std::string_view kAgentToken = "00112233445566778899aabbccddeeff";
  std::unique_ptr<base::Listener> playAgent() {
    setPeers({peer(9, "laptop", "100.64.0.9")});
    EXPECT_FALSE(rm().SetUnattended("laptop", true));
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << l.error();
      return nullptr;
    }
    EXPECT_FALSE(rm().RegisterAgent(base::SplitHostPort((*l)->Addr())->second,
                                    std::string(kAgentToken), ::getuid()));
    return std::move(*l);
  }

  // The service's connection to the played agent, its token read and
  // checked; an empty one when it did not come.
  base::UniqueFD takeAgentConn(base::Listener& l) {
    auto fd = l.Accept();
    if (!fd) {
      ADD_FAILURE() << fd.error();
      return {};
    }
    base::UniqueFD conn(*fd);
    remote::SocketStream s(conn.Get());
    std::array<uint8_t, 16> got{};
    EXPECT_FALSE(remote::ReadFull(s, got));
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(got, "")), kAgentToken);
    return conn;
  }

  // A viewer connecting from address, from the viewing device's service
  // unless told otherwise; the bridge runs on a thread of its own until the
  // test ends or joins it.
  fakes::Viewer& connect(const std::string& address, bool service = true) {
    viewerSource from{address, service};
    // As the listener does.
    bool counted = !rm().identify(from).granted;
    if (counted) {
      EXPECT_TRUE(takeSlot(address));
    }
    auto v = std::make_unique<fakes::Viewer>();
    bridges_.emplace_back([this, fd = v->agent_end.Release(), from, counted] {
      rm().bridge(base::UniqueFD(fd), from, counted);
    });
    viewers_.push_back(std::move(v));
    return *viewers_.back();
  }
  static void expectEnd(fakes::Viewer& v, const std::string& why) {
    auto m = v.Next();
    EXPECT_EQ(m.type, remote::kEnd);
    EXPECT_EQ(fakes::TextOf(m), why);
  }
  void joinBridges() {
    for (auto& t : bridges_) t.join();
    bridges_.clear();
  }

  void TearDown() override {
    viewers_.clear();
    joinBridges();
    d_.reset();
    if (host_) host_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string listeningAddr() {
    std::unique_lock lock(listen_mu_);
    listen_cv_.wait(lock, [&] { return !listening_.empty(); });
    return listening_;
  }

  // Waits (without sleeping) until the fake time has reached at least t.
  void waitUntil(base::MonoTime t) {
    while (time_.clock.Mono() < t) std::this_thread::yield();
  }

  std::function<base::Result<std::unique_ptr<base::Listener>>(std::string_view)> listen_hook_;
  std::mutex listen_mu_;
  std::condition_variable listen_cv_;
  std::string listening_;
  AutoClock time_;
  fakes::LogLines log_;
  base::Duration beat_{0};
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<remote::Host> host_;
  std::thread serving_;
  std::vector<std::unique_ptr<fakes::Viewer>> viewers_;
  std::vector<std::thread> bridges_;
};

TEST_F(RemoteTest, PINsAndDeviceLookup) {
  for (int i = 0; i < 200; i++) ASSERT_THAT(makePIN(), MatchesRegex("[0-9]{6}"));
  EXPECT_THAT(randomSalt(), MatchesRegex("[0-9a-f]{32}"));

  std::vector<control::Node> peers = {peer(3, "12", "100.64.0.3"),
                                      peer(12, "desk", "100.64.0.12"),
                                      peer(5, "office-mac", "100.64.0.5")};
  struct Case {
    std::string device;
    uint32_t want;  // 0: none
  } cases[] = {{"12", 12}, {"Office-Mac", 5}, {"100.64.0.3", 3}, {"100.64.0", 0}, {"", 0}};
  for (const auto& c : cases) {
    auto p = findPeer(peers, c.device);
    EXPECT_EQ(p ? p->ID : 0, c.want) << c.device;
  }
  EXPECT_EQ(retryPrompt(2), "That PIN is not right. 2 more tries.");
  EXPECT_EQ(retryPrompt(1), "That PIN is not right. 1 more try.");

  // The proof is of the PIN the status shows; switching makes a new one.
  control::PINProof proof = rm().pinProof();
  EXPECT_EQ(proof.Hash, control::PINHash(proof.Salt, pin()));
  std::string before = pin();
  ASSERT_FALSE(rm().SetRemote(false));
  ASSERT_FALSE(rm().SetRemote(true));
  EXPECT_NE(pin(), before);
  EXPECT_EQ(rm().remoteStatus(identity()).PIN, pin());
}

TEST_F(RemoteTest, UnattendedGrants) {
  setPeers({peer(12, "laptop", "100.64.0.12"), peer(13, "Office-Mac", "100.64.0.13")});
  ASSERT_FALSE(rm().SetUnattended("12", true));
  ASSERT_FALSE(rm().SetUnattended("office-mac", true));
  ASSERT_FALSE(rm().SetUnattended("laptop", true));  // moves to the end
  EXPECT_EQ(grants(), (std::vector<RemoteGrant>{{"key-13", "Office-Mac"}, {"key-12", "laptop"}}));

  // The status names a grant after the peer holding its key now.
  setPeers({peer(12, "new name", "100.64.0.12")});
  auto st = rm().remoteStatus(identity());
  EXPECT_EQ(st.Unattended,
            (std::vector<RemoteGrant>{{"key-13", "Office-Mac"}, {"key-12", "new name"}}));

  // Office-Mac left the network: its grant goes by name.
  ASSERT_FALSE(rm().SetUnattended("office-mac", false));
  EXPECT_EQ(grants(), (std::vector<RemoteGrant>{{"key-12", "laptop"}}));
  setPeers({peer(12, "laptop", "100.64.0.12"), peer(14, "tv", "100.64.0.14")});
  ASSERT_FALSE(rm().SetUnattended("tv", false));
  EXPECT_EQ(grants().size(), 1u);
  EXPECT_EQ(rm().SetUnattended("fridge", true).Message(),
            "no device called \"fridge\" on your network");

  // laptop registered again, with a new key: its old grant goes with the
  // next change of its grant, whichever way.
  for (bool enabled : {true, false}) {
    ASSERT_FALSE(rm().SetUnattended("laptop", true));
    setPeers({peer(15, "laptop", "100.64.0.15")});
    ASSERT_FALSE(rm().SetUnattended("laptop", enabled));
    std::vector<RemoteGrant> want;
    if (enabled) want.push_back({"key-15", "laptop"});
    EXPECT_EQ(grants(), want) << enabled;
    setPeers({peer(12, "laptop", "100.64.0.12")});
    ASSERT_FALSE(rm().SetUnattended("laptop", false));
  }

  Make(std::nullopt);
  EXPECT_TRUE(base::Is(rm().SetUnattended("12", true), errNotLoggedIn));
  EXPECT_TRUE(base::Is(rm().SetRemote(true), errNotLoggedIn));
  EXPECT_EQ(rm().remoteStatus(std::nullopt), RemoteStatus{});
}

TEST_F(RemoteTest, AgentRegistration) {
  for (std::string bad : {std::string(30, 'a'), std::string(34, 'a'), std::string(31, 'a') + "g"}) {
    EXPECT_EQ(rm().RegisterAgent(5000, bad, 0).Message(), "bad agent token") << bad;
  }
  EXPECT_FALSE(rm().remoteStatus(identity()).Ready);
  ASSERT_FALSE(rm().RegisterAgent(5000, std::string(32, 'A'), 0));
  EXPECT_TRUE(rm().remoteStatus(identity()).Ready);
  time_.clock.Advance(91s);
  EXPECT_FALSE(rm().remoteStatus(identity()).Ready);
}

TEST_F(RemoteTest, EveryAddressHasOneBudgetOfPINTries) {
  auto ctx = base::Context::Background();
  auto timed = [&](std::string typed, const std::string& source) {
    base::MonoTime start = time_.clock.Mono();
    PINCheck got = rm().checkPIN(ctx, typed, source);
    return std::pair{got, time_.clock.Mono() - start};
  };
  // Each wrong PIN from one address makes its next try wait longer; another
  // address has its own budget.
  EXPECT_EQ(timed("000000", "100.64.0.9"), std::pair(PINCheck::kWrong, base::Duration(0s)));
  auto second = timed("000000", "100.64.0.9");
  EXPECT_EQ(second.first, PINCheck::kWrong);
  EXPECT_GE(second.second, 1s);
  EXPECT_EQ(timed("000000", "100.64.0.10"), std::pair(PINCheck::kWrong, base::Duration(0s)));
  auto third = timed("000000", "100.64.0.9");
  EXPECT_EQ(third.first, PINCheck::kWrong);
  EXPECT_GE(third.second, 2s);
  // The fifth wrong PIN since the PIN was made makes a new one.
  std::string before = pin();
  EXPECT_EQ(timed("000000", "100.64.0.11").first, PINCheck::kTooMany);
  EXPECT_NE(pin(), before);
  // The right PIN, typed with spaces, is used up.
  std::string right = pin();
  EXPECT_EQ(timed(right.substr(0, 3) + " " + right.substr(3), "100.64.0.12").first,
            PINCheck::kRight);
  EXPECT_NE(pin(), right);
}

TEST_F(RemoteTest, GuestsNeverTakeAnAddressThatIsTaken) {
  base::Time now = time_.clock.Now();
  auto session = [&](int64_t id, control::Node p, bool guest = true) {
    control::Session s;
    s.ID = id;
    s.Peer = std::move(p);
    s.Guest = guest;
    s.Until = now.Add(1min);
    return s;
  };
  std::vector<control::Node> peers = {peer(2, "laptop", "100.64.0.2")};
  std::vector<control::Session> sessions = {
      session(1, peer(20, "a", "100.64.0.2")),   // a peer's address
      session(2, peer(21, "b", "100.64.0.7")),   // this device's
      session(3, peer(22, "c", "100.64.9.1")),   // two guests on one address
      session(4, peer(23, "d", "100.64.9.1")),
      session(5, peer(24, "e", "100.64.9.2")),   // fine, twice
      session(6, peer(24, "e", "100.64.9.2")),
      session(7, peer(2, "laptop", "100.64.0.2")),  // already a peer
      session(8, peer(25, "f", "100.64.9.3"), false),
  };
  auto got = guests(sessions, peers, now, "100.64.0.7");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 24u);
}

TEST_F(RemoteTest, ViewersAreRefusedWithTheReason) {
  setPeers({peer(9, "laptop", "100.64.0.9")});
  expectEnd(connect("100.64.0.99"), "that device is not on this network");
  expectEnd(connect("100.64.0.9"), "nobody is signed in at this PC to share its screen");
  ASSERT_FALSE(rm().RegisterAgent(1, std::string(32, 'a'), 0));
  time_.clock.Advance(91s);
  expectEnd(connect("100.64.0.9"), "nobody is signed in at this PC to share its screen");
  ASSERT_FALSE(rm().SetRemote(false));
  expectEnd(connect("100.64.0.9"), "remote control is turned off on this PC");
  joinBridges();

  // Unadmitted connections are capped per address and in all.
  int taken = 0;
  for (int i = 0; i < RemoteDesk::kUnadmittedPerSource + 1; i++) taken += takeSlot("a");
  EXPECT_EQ(taken, RemoteDesk::kUnadmittedPerSource);
  for (int i = 0; i < RemoteDesk::kUnadmittedTotal; i++) taken += takeSlot("b" + std::to_string(i));
  EXPECT_EQ(taken, RemoteDesk::kUnadmittedTotal);
  EXPECT_FALSE(takeSlot("c"));
  freeSlot("a");
  EXPECT_TRUE(takeSlot("c"));
}

TEST_F(RemoteTest, GuestTypesThePINEvenWithTheKeyOfAGrant) {
  ASSERT_FALSE(rm().RegisterAgent(1, std::string(32, 'a'), 0));
  setPeers({peer(20, "laptop", "100.64.0.20")});
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  // The device left the network and comes back, key and all, as a guest.
  setPeers({});
  control::Session s;
  s.ID = 5;
  s.Peer = peer(20, "laptop", "100.64.9.20");
  s.Guest = true;
  s.Until = time_.clock.Now().Add(1h);
  setSessions({s});
  fakes::Viewer& v = connect("100.64.9.20");
  EXPECT_EQ(v.Next().type, remote::kPINPrompt);
  v.Send(remote::kEnd);
  joinBridges();
}

TEST_F(RemoteTest, UnattendedViewerIsBridgedUntilItsGrantGoes) {
  startAgent();
  setPeers({peer(9, "laptop", "100.64.0.9")});
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  fakes::Viewer& v = connect("100.64.0.9");
  auto hello = v.Next();
  ASSERT_EQ(hello.type, remote::kHello);
  // Both ways: the agent answers a ping through the bridge.
  v.Send(remote::kPing);
  EXPECT_EQ(nextOf(v, remote::kPong).type, remote::kPong);
  EXPECT_EQ(rm().remoteStatus(identity()).Active, 0);  // no listener runs here
  ASSERT_FALSE(rm().SetUnattended("laptop", false));
  // The agent's frames may still be on their way; then the stream ends.
  base::Error end;
  for (int i = 0; i < 100 && !end; i++) end = v.NextError();
  EXPECT_TRUE(end);
  joinBridges();
}

// The grant is the viewing device's service's: a connection from an
// ordinary port of the granted device (another local account) is asked for
// the PIN, one from a privileged port is admitted.
TEST_F(RemoteTest, ListenerAdmitsAndCountsViewersUntilStopped) {
  startAgent();
  setPeers({peer(9, "laptop", "127.0.0.1")});
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  rm().startRemote("127.0.0.1");
  {
    auto fd = base::DialTCP(base::Context::Background(), listeningAddr());
    ASSERT_TRUE(fd) << fd.error();
    base::UniqueFD other(*fd);
    ASSERT_GE(base::ParseAddrPort(base::LocalAddr(other.Get()))->port, kServicePortsBelow);
    remote::SocketStream s(other.Get());
    auto prompt = remote::Read(s);
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->type, remote::kPINPrompt);
  }
  auto fd = dialFromServicePort(base::Context::Background(), listeningAddr());
  ASSERT_TRUE(fd) << fd.error();
  base::UniqueFD conn(std::move(*fd));
  ASSERT_LT(base::ParseAddrPort(base::LocalAddr(conn.Get()))->port, kServicePortsBelow);
  remote::SocketStream s(conn.Get());
  auto hello = remote::Read(s);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->type, remote::kHello);
  EXPECT_TRUE(rm().busy());
  EXPECT_EQ(rm().remoteStatus(identity()).Active, 1);
  // Stopping wakes the blocked accept; the admitted viewer stays.
  rm().stopRemote();
  EXPECT_EQ(rm().remoteStatus(identity()).Active, 0);  // no listener to count
  ::shutdown(conn.Get(), SHUT_RDWR);
}

// In userspace mode the viewer port is a listener of the userspace network,
// whose connections are local sockets: the viewer is still known by its
// private address and source port, so a view the granted device's service
// dials from a privileged port is admitted and any other connection from
// that device is asked for the PIN.
TEST_F(RemoteTest, ListenerKnowsViewersOfTheUserspaceNetwork) {
  netstack::Options own, theirs;
  own.addresses = {*base::ParseAddr("10.0.0.1")};
  theirs.addresses = {*base::ParseAddr("10.0.0.2")};
  auto desk = netstack::Stack::New(own);
  auto laptop = netstack::Stack::New(theirs);
  ASSERT_TRUE(desk && laptop);
  std::shared_ptr<netstack::Stack> a = *desk, b = *laptop;
  a->SetOutput([b](std::span<const uint8_t> p) { b->Inject(p); });
  b->SetOutput([w = std::weak_ptr(a)](std::span<const uint8_t> p) {
    if (auto s = w.lock()) s->Inject(p);
  });
  // Unwired before the test lets go of them: a stack must not be destroyed
  // inside the other's output, where the core lock is held.
  struct Unwire {
    std::shared_ptr<netstack::Stack> a, b;
    ~Unwire() {
      a->SetOutput({});
      b->SetOutput({});
    }
  } unwire{a, b};
  listen_hook_ = [&](std::string_view addr) -> base::Result<std::unique_ptr<base::Listener>> {
    auto l = a->ListenTCP(addr);
    if (l) {
      std::lock_guard lock(listen_mu_);
      listening_ = (*l)->Addr();
      listen_cv_.notify_all();
    }
    return l;
  };
  startAgent();
  setPeers({peer(9, "laptop", "10.0.0.2")});
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  rm().startRemote("10.0.0.1");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  {
    auto other = b->DialTCP(ctx, listeningAddr());
    ASSERT_TRUE(other) << other.error();
    remote::SocketStream s(other->Get());
    auto prompt = remote::Read(s);
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->type, remote::kPINPrompt);
  }
  auto fd = b->DialTCP(ctx, listeningAddr(), netstack::SourcePort::kPrivileged);
  ASSERT_TRUE(fd) << fd.error();
  remote::SocketStream s(fd->Get());
  auto hello = remote::Read(s);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->type, remote::kHello);
  rm().stopRemote();
  ::shutdown(fd->Get(), SHUT_RDWR);
  a->Close();
  b->Close();
}

TEST_F(RemoteTest, ViewerTypesThePIN) {
  startAgent();
  setPeers({peer(9, "laptop", "100.64.0.9"), peer(10, "tv", "100.64.0.10")});
  fakes::Viewer& v = connect("100.64.0.9");
  auto prompt = v.Next();
  ASSERT_EQ(prompt.type, remote::kPINPrompt);
  EXPECT_EQ(fakes::TextOf(prompt), "");
  v.Sync();  // answered while the PIN is awaited
  v.Send(remote::kPINAnswer, remote::Encode("000000"));
  EXPECT_EQ(fakes::TextOf(v.Next()), "That PIN is not right. 2 more tries.");
  v.Send(remote::kPINAnswer, remote::Encode("000000"));
  EXPECT_EQ(fakes::TextOf(v.Next()), "That PIN is not right. 1 more try.");
  v.Send(remote::kPINAnswer, remote::Encode("000000"));
  expectEnd(v, "that PIN is not right");

  // Two more wrong ones from elsewhere: the fifth makes a new PIN.
  fakes::Viewer& w = connect("100.64.0.10");
  ASSERT_EQ(w.Next().type, remote::kPINPrompt);
  w.Send(remote::kPINAnswer, remote::Encode("000000"));
  ASSERT_EQ(w.Next().type, remote::kPINPrompt);
  std::string old = pin();
  w.Send(remote::kPINAnswer, remote::Encode("000000"));
  expectEnd(w, "too many wrong PINs, so this PC made a new one: ask the person at the PC for it");
  EXPECT_NE(pin(), old);

  fakes::Viewer& ok = connect("100.64.0.10");
  ASSERT_EQ(ok.Next().type, remote::kPINPrompt);
  std::string right = pin();
  ok.Send(remote::kPINAnswer, remote::Encode(right.substr(0, 2) + " " + right.substr(2)));
  EXPECT_EQ(ok.Next().type, remote::kHello);
  EXPECT_NE(pin(), right);
  // Switching remote control off lets the viewer go.
  ASSERT_FALSE(rm().SetRemote(false));
  base::Error end;
  for (int i = 0; i < 100 && !end; i++) end = ok.NextError();
  EXPECT_TRUE(end);
  joinBridges();
}

TEST_F(RemoteTest, AgentMustListenAsItsRegistrant) {
  startAgent();
  // Registered by another user: the port is not that user's.
  ASSERT_FALSE(rm().RegisterAgent(host_->Port(), host_->Token(), ::getuid() + 4242));
  setPeers({peer(9, "laptop", "100.64.0.9")});
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  expectEnd(connect("100.64.0.9"), "this PC's screen sharing is not responding");
  joinBridges();
  EXPECT_EQ(host_->Active(), 0);
}

TEST_F(RemoteTest, ThePINIsAwaitedFor180sInAll) {
  ASSERT_FALSE(rm().RegisterAgent(1, std::string(32, 'a'), 0));
  setPeers({peer(9, "laptop", "100.64.0.9")});
  time_.Step(10s);
  base::MonoTime start = time_.clock.Mono();
  fakes::Viewer& v = connect("100.64.0.9");
  ASSERT_EQ(v.Next().type, remote::kPINPrompt);
  // A ping is answered, and does not give the viewer more time.
  waitUntil(start + 100s);
  v.Sync();
  waitUntil(start + 179s);
  expectEnd(v, "no PIN was typed");
  EXPECT_EQ(time_.clock.Mono() - start, 180s);
  joinBridges();
}

// A try waiting for its address's budget ends with its connection: its
// slot is free again and nothing is counted, even once the wait is over;
// a granted viewer from that address is never kept out by such tries.
TEST_F(RemoteTest, ATryEndsWithItsConnection) {
  ASSERT_FALSE(rm().RegisterAgent(1, std::string(32, 'a'), 0));
  setPeers({peer(9, "laptop", "100.64.0.9")});
  fakes::Viewer& first = connect("100.64.0.9", false);
  ASSERT_EQ(first.Next().type, remote::kPINPrompt);
  first.Send(remote::kPINAnswer, remote::Encode("000000"));
  ASSERT_EQ(first.Next().type, remote::kPINPrompt);
  time_.Hold();  // the address's next try now waits until released
  first.Send(remote::kPINAnswer, remote::Encode("000000"));
  for (int i = 0; i < RemoteDesk::kUnadmittedPerSource - 1; i++) {
    fakes::Viewer& v = connect("100.64.0.9", false);
    ASSERT_EQ(v.Next().type, remote::kPINPrompt);
    v.Send(remote::kPINAnswer, remote::Encode("000000"));
  }
  // Every slot of the address is taken; a granted viewer still gets in.
  ASSERT_FALSE(rm().SetUnattended("laptop", true));
  fakes::Viewer& granted = connect("100.64.0.9");
  EXPECT_EQ(granted.Next().type, remote::kEnd);  // past admission: no agent listens
  ASSERT_FALSE(rm().SetUnattended("laptop", false));
  for (auto& v : viewers_) v->HangUp();
  // A stuck try fails the test rather than hanging it.
  bool freed = false;
  for (int i = 0; i < 5000 && !freed; i++) {
    freed = slotsOf("100.64.0.9") == 0;
    if (!freed) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(freed) << "the tries kept their slots";
  time_.Hold(false);
  joinBridges();
  EXPECT_EQ(wrongPINs(), 2);
}

// The service opens the tray's agent with the token and the viewer's label;
// the agent's first message decides. The test plays the agent.
TEST_F(RemoteTest, AgentsFirstAnswerOrSilenceEndsTheViewer) {
  auto l = playAgent();
  ASSERT_TRUE(l);
  struct Case {
    std::optional<std::string> end;  // the payload of the agent's end message
    bool hang_up;
    std::string want;
    bool timed_out = false;
  } cases[] = {
      {std::nullopt, false, "the screen agent did not answer", true},
      {remote::Encode(""), false, "the screen agent did not start a session"},
      {std::string("\x05\x00" "ab", 4), false, "the screen agent did not start a session"},
      {remote::Encode("the screen is locked"), false, "the screen is locked"},
      {std::nullopt, true, "the screen agent stopped: EOF"},
  };
  for (const auto& c : cases) {
    base::MonoTime start = time_.clock.Mono();
    fakes::Viewer& v = connect("100.64.0.9");
    base::UniqueFD conn = takeAgentConn(*l);
    ASSERT_TRUE(conn);
    remote::SocketStream s(conn.Get());
    auto label = remote::Read(s);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(label->type, remote::kViewerLabel);
    EXPECT_EQ(fakes::TextOf(*label), "laptop");
    if (c.end) {
      ASSERT_FALSE(remote::Writer(s).Write(remote::kEnd, *c.end));
    }
    if (c.hang_up) conn.Reset();
    if (c.timed_out) waitUntil(start + 19s);
    expectEnd(v, c.want);
    // Only silence waits for the limit; time moves meanwhile all the same.
    base::Duration waited = time_.clock.Mono() - start;
    if (c.timed_out) {
      EXPECT_EQ(waited, 20s);
    } else {
      EXPECT_LT(waited, 20s) << c.want;
    }
  }
  joinBridges();
}

// An agent that goes during the view without an end message: the viewer
// hears that it stopped.
TEST_F(RemoteTest, AgentThatGoesDuringTheViewEndsItWithAReason) {
  auto l = playAgent();
  ASSERT_TRUE(l);
  fakes::Viewer& v = connect("100.64.0.9");
  base::UniqueFD conn = takeAgentConn(*l);
  ASSERT_TRUE(conn);
  remote::SocketStream s(conn.Get());
  ASSERT_TRUE(remote::Read(s));  // the label
  ASSERT_FALSE(remote::Writer(s).Write(remote::kHello, "hi"));
  EXPECT_EQ(v.Next().type, remote::kHello);
  conn.Reset();
  expectEnd(v, "the screen agent stopped: EOF");
  joinBridges();
}

// Accepts that fail with errnos, then one that waits for Close.
class failingListener final : public base::Listener {
 public:
  failingListener(std::vector<int> errnos, std::function<void()> on_accept)
      : errnos_(std::move(errnos)), on_accept_(std::move(on_accept)) {}
  base::Result<int> Accept() override {
    on_accept_();
    std::unique_lock lock(mu_);
    if (next_ < errnos_.size()) return std::unexpected(base::Errno("accept", "", errnos_[next_++]));
    cv_.wait(lock, [&] { return closed_; });
    return std::unexpected(base::ErrClosed);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string Addr() const override { return "100.64.0.7:41823"; }

 private:
  std::vector<int> errnos_;
  std::function<void()> on_accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool closed_ = false;
};

TEST_F(RemoteTest, ListenerRetriesAfterPausesAndKeepsItThroughPassingAcceptErrors) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::MonoTime> listens, accepts;
  auto now = [&](std::vector<base::MonoTime>& into) {
    std::lock_guard lock(mu);
    into.push_back(time_.clock.Mono());
    cv.notify_all();
  };
  // The status tells why no viewer gets in while listening fails, and
  // nothing once it listens again.
  std::vector<RemoteStatus> told;
  listen_hook_ = [&](std::string_view) -> base::Result<std::unique_ptr<base::Listener>> {
    now(listens);
    std::lock_guard lock(mu);
    if (listens.size() == 2 || listens.size() == 8) told.push_back(rm().remoteStatus(identity()));
    if (listens.size() <= 6) return std::unexpected(base::Errno("listen", "", EADDRINUSE));
    // The first listener that works runs out of descriptors for a while,
    // then fails for good; the next one waits.
    std::vector<int> errnos;
    if (listens.size() == 7) errnos = {EMFILE, ENFILE, ENOBUFS, EINVAL};
    return std::make_unique<failingListener>(errnos, [&] { now(accepts); });
  };
  time_.Step(2s);  // the accepts' short pauses each take one step
  rm().startRemote("100.64.0.7");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return listens.size() == 8 && accepts.size() == 5; });
  }
  rm().stopRemote();
  std::lock_guard lock(mu);
  std::vector<base::Duration> pauses;
  for (size_t i = 1; i < 7; i++) pauses.push_back(listens[i] - listens[i - 1]);
  EXPECT_EQ(pauses, (std::vector<base::Duration>{2s, 4s, 8s, 16s, 32s, 32s}));
  // Passing errors keep the listener, each retry after a pause on the
  // clock; a lasting one makes a new listener at once.
  for (size_t i = 1; i < 4; i++) EXPECT_GT(accepts[i] - accepts[i - 1], 0s) << i;
  EXPECT_EQ(listens[7], accepts[3]);
  EXPECT_EQ(listens.size(), 8u);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_THAT(told[0].ListenError,
              ::testing::StartsWith("cannot listen for viewers on 100.64.0.7:41823: another "
                                    "program holds port 41823"));
  EXPECT_THAT(base::json::Encode(told[0]),
              ::testing::HasSubstr(R"("listen_error":"cannot listen for viewers on )"));
  EXPECT_EQ(told[1].ListenError, "");
  EXPECT_THAT(base::json::Encode(told[1]), ::testing::Not(::testing::HasSubstr("listen_error")));
}

// The viewing side: the page's stream on one end of a socket pair, the
// other PC's viewer port on another.
class pairViewer final : public ViewerStream {
 public:
  explicit pairViewer(int fd) : s_(fd), fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Error Write(std::string_view data) override { return s_.Write(data); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  remote::SocketStream s_;
  int fd_;
};

TEST_F(RemoteTest, ViewBridgeAnswersThePINOncePerSession) {
  // Two views; the first ends without ending the session.
  auto out = outgoing(77, 2, true, "123456");
  for (int view = 0; view < 2; view++) {
    fakes::Viewer page, other;  // page: the app's end; other: the far PC's end
    pairViewer stream(page.agent_end.Get());
    std::thread bridge([&] { rm().ViewBridge(stream, std::move(other.agent_end), out); });
    other.Send(remote::kPINPrompt);
    if (view == 0) {
      auto answer = other.Next();
      EXPECT_EQ(answer.type, remote::kPINAnswer);
      EXPECT_EQ(fakes::TextOf(answer), "123456");
    } else {
      EXPECT_EQ(page.Next().type, remote::kPINPrompt);  // the viewer's to answer
    }
    // Messages whole both ways; a viewer's message over its limit ends it.
    page.Send(remote::kMouse, remote::Encode(remote::Mouse{1, 2, 1, 0, 0}));
    EXPECT_EQ(other.Next().type, remote::kMouse);
    other.Send(remote::kNotice, remote::Encode("hi"));
    EXPECT_EQ(fakes::TextOf(page.Next()), "hi");
    page.SendRaw(std::string("\x10\x01\x00\x01\x00", 5));  // 65537 bytes declared
    EXPECT_TRUE(other.NextError());
    bridge.join();
  }
  EXPECT_TRUE(ended(out).first);
}

// A far PC that goes in the middle of a view, with or without a session,
// leaves the viewer an end message: its own when it sent one, else why.
TEST_F(RemoteTest, ViewBridgeNeverEndsAViewSilently) {
  struct Case {
    bool session;
    std::optional<std::string> end;  // the far PC's last word
    std::string want;
  } cases[] = {
      {false, std::nullopt, "the connection to the other PC was lost"},
      {false, "the screen is locked", "the screen is locked"},
      {true, std::nullopt, "the connection to the other PC was lost"},
      {true, "the screen is locked", "the screen is locked"},
  };
  int64_t id = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + (c.session ? " (session)" : ""));
    std::shared_ptr<outSession> out = c.session ? outgoing(id++, 1) : nullptr;
    fakes::Viewer page, other;  // page: the app's end; other: the far PC's end
    pairViewer stream(page.agent_end.Get());
    std::thread bridge([&] { rm().ViewBridge(stream, std::move(other.agent_end), out); });
    other.Send(remote::kHello, "hi");
    EXPECT_EQ(page.Next().type, remote::kHello);
    if (c.end) other.Send(remote::kEnd, remote::Encode(*c.end));
    other.HangUp();
    expectEnd(page, c.want);
    EXPECT_TRUE(page.NextError());  // nothing after it
    bridge.join();
  }
}

TEST_F(RemoteTest, EndedSessionTellsTheViewerWhy) {
  auto out = outgoing(78, 1);
  fakes::Viewer page, other;
  pairViewer stream(page.agent_end.Get());
  std::thread bridge([&] { rm().ViewBridge(stream, std::move(other.agent_end), out); });
  rm().endOut(out, "the other PC ended the session");
  expectEnd(page, "the other PC ended the session");
  bridge.join();
  EXPECT_TRUE(other.NextError());
}

TEST_F(RemoteTest, HeartbeatEndsOnTheServersWord) {
  testing::FakeControl control;
  ASSERT_FALSE(control.Start());
  beat_ = 1s;
  Make(identity(), control.URL());
  struct Case {
    int status;
    std::string why;  // empty: the session goes on
  } cases[] = {{402, "payment required"}, {404, "no such session"}, {410, "gone"}, {500, ""}};
  int64_t id = 100;
  for (const auto& c : cases) {
    control.Script("POST /api/v1/remote/session/beat",
                   {.status = c.status, .body = R"({"error":")" + c.why + R"("})"});
    control::Session s;
    s.ID = ++id;
    s.Until = time_.clock.Now().Add(1h);
    auto out = rm().addOut("123456", s);
    track(out, 1);  // viewed: only the server ends it
    size_t beats = control.Requests("POST /api/v1/remote/session/beat").size();
    if (c.why.empty()) {
      // Retried at the next tick, which the model answers.
      ASSERT_TRUE(control.WaitAnswered("POST /api/v1/remote/session/beat", beats + 2));
      rm().endOut(out, "done");
      continue;
    }
    out->stop.Wait();
    EXPECT_EQ(ended(out), std::pair(true, c.why)) << c.status;
    EXPECT_FALSE(listed(s.ID));
  }
  d_.reset();
}

TEST_F(RemoteTest, RoutesRefuseWithTheirTexts) {
  auto srv = serveLocalAPI(
      "127.0.0.1:0", [&](Mux& mux) { remoteRoutes(mux, *d_); }, {.admin = [](int) { return true; }});
  ASSERT_TRUE(srv) << srv.error();
  base::HTTPClient http(base::HTTPClientOptions{.timeout = 10s});
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/remote/agent", R"({"port":0,"token":""})", 400, "invalid agent registration"},
      {"/remote/agent", R"({"port":65536,"token":""})", 400, "invalid agent registration"},
      {"/remote/agent", R"({"port":-1,"token":""})", 400, "invalid agent registration"},
      {"/remote/agent", R"({"port":50000,"token":")" + std::string(31, 'a') + R"("})", 400,
       "bad agent token"},
      {"/remote/unattended", R"({"enabled":true})", 400, "say which device"},
      {"/remote/unattended", R"({"device":"fridge","enabled":true})", 409,
       R"(no device called \"fridge\" on your network)"},  // as JSON writes it
      {"/remote/connect", R"({"vrin_id":"1234 5678","pin":"123456"})", 409,
       "VELDOR Vrin is switched off on this PC: switch it on first"},
  };
  for (const auto& c : cases) {
    auto r = http.Do(base::Context::Background(),
                     {.method = "POST",
                      .url = "http://" + (*srv)->Addr() + c.path,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = c.body},
                     1 << 20);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, R"({"error":")" + c.answer + "\"}\n") << c.body;
  }

  // A view that cannot open: one end message, header and payload as two
  // binary messages, then the close.
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto hp = base::SplitHostPort((*srv)->Addr());
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), hp->second});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(boost::beast::http::field::origin, "http://" + (*srv)->Addr());
  }));
  ws.handshake((*srv)->Addr(), "/remote/view?id=99&session=x");
  std::string bytes;
  boost::system::error_code ec;
  int messages = 0;
  for (;;) {
    boost::beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) break;
    EXPECT_TRUE(ws.got_binary());
    messages++;
    bytes += boost::beast::buffers_to_string(in.cdata());
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(messages, 2);
  std::string payload = remote::Encode("connect the network first");
  EXPECT_EQ(bytes, std::string(1, char(remote::kEnd)) + std::string(1, char(payload.size())) +
                       std::string(3, '\0') + payload);
  (*srv)->Close();
}

}  // namespace zarkel::client

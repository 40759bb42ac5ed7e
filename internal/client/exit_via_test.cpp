// Public servers, another device's network and sharing on a daemon against
// the test control server, with the system's network configuration
// recorded instead of changed and the sync loop driven poll by poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon_harness_test.h"
#include "internal/client/local.h"
#include "internal/client/local_server.h"

namespace zarkel::client {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr std::string_view kConnect = "POST /api/v1/exits/connect";

// Records what is asked of the system's network configuration. Every
// address routes through interface 1 ("lo", the name the uplink's test TUN
// device carries) unless told otherwise.
class FakeNetwork : public netcfg::Network {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void SetRoute(const std::string& addr, base::Result<netcfg::Route> r) {
    std::lock_guard lock(mu_);
    routes_.insert_or_assign(addr, std::move(r));
  }

  base::Error Apply(const base::Context&, std::string_view, const base::Prefix&, int) override {
    return {};
  }
  base::Error AddHostRoute(const base::Context&, std::string_view, const base::Addr&) override {
    return {};
  }
  base::Error RemoveHostRoute(const base::Context&, std::string_view, const base::Addr&) override {
    return {};
  }
  base::Result<netcfg::Route> BestRoute(const base::Context&, const base::Addr& addr) override {
    std::lock_guard lock(mu_);
    auto it = routes_.find(addr.String());
    if (it != routes_.end()) return it->second;
    return netcfg::Route{.IfIndex = 1, .Gateway = base::Addr::V4({192, 0, 2, 1})};
  }
  base::Error ApplyExit(const base::Context&, const netcfg::ExitConfig& x) override {
    std::vector<std::string> dns;
    for (const auto& a : x.DNS) dns.push_back(a.String());
    record(fmt::format("apply-exit {} {} mtu {} dns {} server {} via {}", x.Interface,
                       x.Addr.String(), x.MTU, base::Join(dns, ","), x.Endpoint.String(),
                       x.Via.IfIndex));
    return {};
  }
  base::Error RemoveExit(const base::Context&, const netcfg::ExitConfig& x) override {
    record("remove-exit " + x.Interface);
    return {};
  }
  base::Error ApplyVia(const base::Context&, const netcfg::ViaConfig& v) override {
    std::vector<std::string> dns;
    for (const auto& a : v.DNS) dns.push_back(a.String());
    record(fmt::format("apply-via {} dns {} via {}", v.Interface, base::Join(dns, ","),
                       v.Via.IfIndex));
    return {};
  }
  base::Error RemoveVia(const base::Context&, const netcfg::ViaConfig& v) override {
    record("remove-via " + v.Interface);
    return {};
  }
  base::Error RestoreLeftoverDNS(const base::Context&) override { return {}; }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, base::Result<netcfg::Route>> routes_;
};

}  // namespace

class ExitViaTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The tests poll by hand; the loop's own ticks never come.
    fc_.SetPollSeconds(3600);
    fc_.AddExit(ExitConfig(5, "DE", "Berlin"));
    fc_.AddExit(ExitConfig(9, "JP", "Tokyo"));
  }

  control::ExitConfig ExitConfig(int64_t id, std::string cc, std::string city) {
    control::ExitConfig x;
    x.Exit = {id, std::move(cc), std::move(city)};
    x.PrivateKey = keys::NewPrivateKey()->String();
    x.PeerPublicKey = keys::NewPrivateKey()->Public().String();
    x.Addresses = {"fd00::2/128", "10.64.0.2/32"};
    x.DNS = {"10.64.0.1", "not an address"};
    x.Endpoint = "127.0.0.1:9";  // nothing answers: no handshake ever
    return x;
  }

  // A daemon whose system settings go to net_, with a TUN device per
  // uplink ("lo": its index is the one every route names).
  Config NetCfg(std::string_view dir) {
    Config c = Cfg(dir);
    c.SkipNetcfg = false;
    c.Network = net_;
    c.UplinkTUNFactory = [this](std::string_view, int mtu) -> base::Result<engine::SystemTUN> {
      uplink_mtu_ = mtu;
      uplinks_++;
      return engine::SystemTUN{std::make_shared<tun::MemoryDevice>("lo", mtu), "lo"};
    };
    return c;
  }

  // A device named name on the account's network.
  State Device(std::string_view name) {
    Config c = Cfg(name);
    c.ServerURL = fc_.URL();
    c.Email = kEmail;
    c.Password = kPassword;
    c.DeviceName = name;
    auto st = client::Login(base::Context(), c);
    EXPECT_TRUE(st) << st.error();
    return st ? *st : State{};
  }

  // Reports sharing for a device as its own poll would.
  void Share(const State& st, bool on) {
    control::MapRequest req;
    req.Share = on;
    auto r = control::NewClient(fc_.URL())->Map(base::Context(), st.NodeToken, req);
    ASSERT_TRUE(r) << r.error();
  }

  // A started daemon for st whose sync loop has ended after its first poll:
  // from here on the test polls with Poll.
  Daemon& Driven(State st, Config cfg) {
    size_t polls = fc_.Requests(kMap).size();
    Daemon& d = Started(std::move(st), std::move(cfg));
    EXPECT_TRUE(fc_.WaitRequests(kMap, polls + 1));
    d.stopSyncLoop();
    d.peer_wg_ = [this](const control::Node& n) -> std::optional<engine::PeerStatus> {
      std::lock_guard lock(hs_mu_);
      auto it = handshakes_.find(n.ID);
      if (it == handshakes_.end()) return std::nullopt;
      return engine::PeerStatus{.LastHandshake = it->second, .RxBytes = 300, .TxBytes = 80};
    };
    Poll(d);  // the peers, whatever became of the loop's own poll
    return d;
  }
  void Poll(Daemon& d) { d.sync(base::Context()); }
  void Handshake(uint32_t node, base::Time at) {
    std::lock_guard lock(hs_mu_);
    handshakes_[node] = at;
  }

  static base::Result<exitTunnel> Build(Daemon& d, const control::ExitConfig& x) {
    return d.buildExit(x);
  }
  size_t Connects() { return fc_.Requests(kConnect).size(); }
  static ExitStatus ExitOf(Daemon& d) { return d.GetStatus().Exit.value_or(ExitStatus{}); }
  static ViaStatus ViaOf(Daemon& d) { return d.GetStatus().Via.value_or(ViaStatus{}); }
  static std::shared_ptr<engine::SharedTUN> Sharing(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.share_;
  }
  static base::Error BringUp(Daemon& d, const State& st) { return d.bringUp(st); }
  static void Teardown(Daemon& d) { d.teardown(); }
  void Advance(base::Duration by) { clock_.Advance(by); }

  // An echo service on loopback answering with the address that the test
  // says this PC's internet traffic comes from now.
  class AddressEcho {
   public:
    explicit AddressEcho(std::string first)
        : answer_(std::move(first)), srv_([this](base::ServerRequest&, base::ServerResponse& res) {
            std::lock_guard lock(mu_);
            res.body = answer_ + "\n";
          }) {
      auto l = base::ListenTCP("127.0.0.1:0");
      EXPECT_TRUE(l);
      EXPECT_FALSE(srv_.Start(std::move(*l)));
    }
    ~AddressEcho() { srv_.Shutdown(0s); }
    void Set(std::string answer) {
      std::lock_guard lock(mu_);
      answer_ = std::move(answer);
    }
    std::string URL() const { return "http://" + srv_.Addr() + "/"; }

   private:
    std::mutex mu_;
    std::string answer_;
    base::HTTPServer srv_;
  };

  // Waits until a probe has stored ip at the clock's time now.
  void Probed(Daemon& d, const std::string& ip) {
    auto want = std::pair(ip, clock_.Now());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Internet(d) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(Internet(d), want);
  }

  // Lets the probes of the route changes so far run out: twice the longest
  // delay, as a task may begin its wait only after the first jump.
  void Settle(Daemon& d, const std::string& ip) {
    Advance(20s);
    Probed(d, ip);
    Advance(20s);
  }

  // Lets the clock run past a route change's probe delays until a probe
  // that ended after `since` has stored ip.
  void ProbedAfter(Daemon& d, const std::string& ip, base::Time since) {
    auto done = [&] {
      auto [got, at] = Internet(d);
      return got == ip && since.Before(at);
    };
    for (int i = 0; i < 2 && !done(); i++) {
      Advance(20s);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    EXPECT_TRUE(done()) << Internet(d).first;
  }

  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  std::atomic<int> uplink_mtu_{0};
  std::atomic<int> uplinks_{0};
  std::mutex hs_mu_;
  std::map<uint32_t, base::Time> handshakes_;
};

namespace {

TEST(Meter, CountsAcrossEngineResets) {
  meter m;
  m.start(100, 50);
  struct Step {
    uint64_t rx, tx, want_rx, want_tx;
  } steps[] = {{300, 80, 200, 30}, {10, 5, 210, 35}, {20, 9, 220, 39}};
  for (const auto& s : steps) {
    EXPECT_EQ(m.read(s.rx, s.tx), std::make_pair(s.want_rx, s.want_tx)) << s.rx;
  }
}

TEST_F(ExitViaTest, UplinkConfigurationIsCheckedBeforeAnythingIsMade) {
  Daemon& d = Driven(Device("a"), NetCfg("a"));
  struct Case {
    const char* name;
    std::function<void(control::ExitConfig&)> change;
    std::string want;  // error; empty: builds
    int mtu = 0;
  } cases[] = {
      {"private key", [](auto& x) { x.PrivateKey = "short"; },
       "public server: the private key is unusable"},
      {"server key", [](auto& x) { x.PeerPublicKey = ""; },
       "public server: the server key is unusable"},
      {"preshared key", [](auto& x) { x.PresharedKey = "AAAA"; },
       "public server: the preshared key is unusable"},
      {"only IPv6",
       [](auto& x) {
         x.Addresses = {"fd00::2/128", "bogus"};
       },
       "public server: no IPv4 address in the configuration"},
      {"endpoint", [](auto& x) { x.Endpoint = "nowhere"; },
       "public server: endpoint \"nowhere\": "},
      {"default MTU, no usable allowed prefix, a preshared key",
       [](auto& x) {
         x.AllowedIPs = {"everything"};
         x.PresharedKey = keys::NewPrivateKey()->String();
         x.Keepalive = 3;
       },
       "", 1420},
      {"own MTU", [](auto& x) { x.MTU = 1380; }, "", 1380},
  };
  for (const auto& c : cases) {
    auto x = ExitConfig(5, "DE", "Berlin");
    c.change(x);
    int made = uplinks_;
    auto t = Build(d, x);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error();
      EXPECT_EQ(uplink_mtu_, c.mtu) << c.name;
      EXPECT_EQ(t->net.MTU, c.mtu) << c.name;
      EXPECT_TRUE(t->routed) << c.name;
      EXPECT_EQ(t->net.Addr.String(), "10.64.0.2/32");
      t->eng->Close();
      continue;
    }
    ASSERT_FALSE(t) << c.name;
    EXPECT_THAT(t.error().Message(), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(uplinks_, made) << c.name << ": a TUN device was made";
  }
}

TEST_F(ExitViaTest, ChoosingConnectsAgainAndOffRemovesEverything) {
  Daemon& d = Driven(Device("a"), NetCfg("a"));
  ASSERT_FALSE(d.SetExit(base::Context(), 5, "DE", "Berlin"));
  ExitStatus x = ExitOf(d);
  EXPECT_EQ(x.Location, (control::Exit{5, "DE", "Berlin"}));
  EXPECT_TRUE(x.Running);
  EXPECT_FALSE(x.Connected);
  EXPECT_EQ(x.Endpoint, "127.0.0.1:9");
  EXPECT_EQ(x.Error, "");
  EXPECT_THAT(net_->Calls(),
              ElementsAre("apply-exit lo 10.64.0.2/32 mtu 1420 dns 10.64.0.1 server 127.0.0.1 "
                          "via 1"));
  EXPECT_TRUE(Logged("public server: Berlin, DE via 127.0.0.1:9 on lo"));

  // The same location again: a new connect and a new uplink.
  net_->ClearCalls();
  ASSERT_FALSE(d.SetExit(base::Context(), 5, "DE", "Berlin"));
  EXPECT_EQ(Connects(), 2u);
  EXPECT_EQ(uplinks_, 2);
  EXPECT_THAT(net_->Calls(), ElementsAre("remove-exit lo", ::testing::StartsWith("apply-exit lo")));

  // A poll reports the public server in use.
  Poll(d);
  ASSERT_TRUE(fc_.LastMap(Held(d)->NodeID));
  EXPECT_EQ(fc_.LastMap(Held(d)->NodeID)->Exit, 5);

  net_->ClearCalls();
  ASSERT_FALSE(d.SetExit(base::Context(), 0, "", ""));
  EXPECT_THAT(net_->Calls(), ElementsAre("remove-exit lo"));
  EXPECT_EQ(d.GetStatus().Exit, std::nullopt);
  EXPECT_TRUE(Logged("public server: down"));
  auto saved = LoadState(Dir("a"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Exit, control::Exit{});
}

TEST_F(ExitViaTest, RefusedPublicServersLeaveNothingBehind) {
  // Another program's routes win over the uplink's: not shown as connected.
  Daemon& d = Driven(Device("a"), NetCfg("a"));
  net_->SetRoute("1.1.1.1", netcfg::Route{.IfIndex = 999});
  auto err = d.SetExit(base::Context(), 5, "DE", "Berlin");
  std::string bypass =
      "public server: internet traffic does not go through lo: another route takes precedence";
  EXPECT_EQ(err.Message(), bypass);
  EXPECT_THAT(net_->Calls(), ElementsAre(::testing::StartsWith("apply-exit lo"), "remove-exit lo"));
  ExitStatus x = ExitOf(d);
  EXPECT_FALSE(x.Running);
  EXPECT_EQ(x.Error, bypass);

  // The control server's refusal reaches the user in its own words.
  fc_.Script(std::string(kConnect),
             {.status = 403, .body = R"({"error":"public servers need a paid plan"})"});
  err = d.SetExit(base::Context(), 9, "JP", "Tokyo");
  ASSERT_TRUE(err);
  EXPECT_EQ(userText(err), "public servers need a paid plan");
  EXPECT_EQ(ExitOf(d).Error, "public servers need a paid plan");
  EXPECT_EQ(ExitOf(d).Location, (control::Exit{9, "JP", "Tokyo"}));

  // Without an identity nothing changes.
  Daemon& none = Started(std::nullopt, NetCfg("none"));
  EXPECT_TRUE(base::Is(none.SetExit(base::Context(), 5, "DE", "Berlin"), errNotLoggedIn));
  EXPECT_FALSE(base::ReadFile(base::JoinPath(Dir("none"), "state.json")));
}

// A userspace network has no system routes to send internet traffic into an
// uplink, and its TUN hook makes the mesh's own network: a public server
// would replace that network.
TEST_F(ExitViaTest, UserspaceNetworkRefusesPublicServers) {
  Config cfg = Cfg("a");
  Daemon& d = Driven(Device("a"), cfg);
  auto err = d.SetExit(base::Context(), 5, "DE", "Berlin");
  EXPECT_EQ(err.Message(),
            "public servers need the system's own tunnel; this service runs on a userspace "
            "network");
  EXPECT_EQ(Held(d)->Exit, control::Exit{});
  EXPECT_EQ(Connects(), 0u);
  EXPECT_FALSE(d.SetExit(base::Context(), 0, "", ""));
}

TEST_F(ExitViaTest, ExitWatchdogRebuildsSilentUplinkEvenWhenPollsFail) {
  Daemon& d = Driven(Device("a"), NetCfg("a"));
  ASSERT_FALSE(d.SetExit(base::Context(), 5, "DE", "Berlin"));
  // Through a silent uplink no poll gets an answer.
  Advance(100s);
  ScriptPoll(503, R"({"error":"unreachable"})");
  Poll(d);
  EXPECT_EQ(Connects(), 1u) << "an uplink 100 s old is left alone";
  Advance(100s);
  ScriptPoll(503, R"({"error":"unreachable"})");
  Poll(d);
  EXPECT_TRUE(Logged("public server: no handshake for 3m0s; reconnecting"));
  EXPECT_EQ(Connects(), 2u);
  EXPECT_TRUE(ExitOf(d).Running);
}

TEST_F(ExitViaTest, FailedConnectIsRetriedAfterSixtySeconds) {
  Daemon& d = Driven(Device("a"), NetCfg("a"));
  fc_.Script(std::string(kConnect), {.status = 503, .body = R"({"error":"busy"})"});
  EXPECT_TRUE(d.SetExit(base::Context(), 5, "DE", "Berlin"));
  Advance(45s);
  Poll(d);
  EXPECT_EQ(Connects(), 1u);
  Advance(15s);
  Poll(d);
  EXPECT_EQ(Connects(), 2u);
  EXPECT_TRUE(ExitOf(d).Running);
  EXPECT_EQ(ExitOf(d).Error, "");
}

class ViaTest : public ExitViaTest {
 protected:
  void SetUp() override {
    ExitViaTest::SetUp();
    a_ = Device("a");
    b_ = Device("b");
    c_ = Device("c");
    Share(b_, true);
  }
  Daemon& Start() { return Driven(a_, NetCfg("a")); }
  State a_, b_, c_;
};

TEST_F(ViaTest, ChecksThenBringsUpAndTakesDown) {
  Daemon& d = Start();
  struct Case {
    uint32_t id;
    std::string want;
  } refused[] = {
      {a_.NodeID, "that is this PC itself; pick another device"},
      {999, "that device is not on your network"},
      {c_.NodeID,
       "c does not share its network: open VELDOR Vrin there and switch on \"Let other devices "
       "use this PC's network\" in Settings"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(d.SetVia(base::Context(), c.id).Message(), c.want) << c.id;
    EXPECT_EQ(Held(d)->Via, 0u);
  }
  EXPECT_TRUE(net_->Calls().empty());

  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));
  EXPECT_THAT(net_->Calls(), ElementsAre("apply-via mem0 dns 1.1.1.1,8.8.8.8 via 1"));
  EXPECT_TRUE(Logged("use network: internet traffic now goes through b (" + b_.NodeIP + ")"));
  ViaStatus v = ViaOf(d);
  EXPECT_TRUE(v.Active);
  EXPECT_EQ(v.Device.Name, "b");
  EXPECT_EQ(v.Since, clock_.Now());
  EXPECT_EQ(LoadState(Dir("a"))->Via, b_.NodeID);

  // The active device again: down and up, the counters from zero.
  net_->ClearCalls();
  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));
  EXPECT_THAT(net_->Calls(), ElementsAre("remove-via mem0", ::testing::StartsWith("apply-via")));

  net_->ClearCalls();
  ASSERT_FALSE(d.SetVia(base::Context(), 0));
  EXPECT_THAT(net_->Calls(), ElementsAre("remove-via mem0"));
  EXPECT_TRUE(Logged("use network: back to the normal internet connection"));
  EXPECT_EQ(d.GetStatus().Via, std::nullopt);
}

TEST_F(ViaTest, WatchdogFollowsTheDevice) {
  Daemon& d = Start();
  Handshake(b_.NodeID, clock_.Now());
  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));

  Advance(100s);
  Poll(d);
  EXPECT_TRUE(ViaOf(d).Active) << "100 s without a handshake is left alone";

  // Active for 200 s, last handshake 200 s ago; the polls fail meanwhile.
  Advance(100s);
  ScriptPoll(503, R"({"error":"unreachable"})");
  Poll(d);
  ViaStatus v = ViaOf(d);
  EXPECT_FALSE(v.Active);
  EXPECT_EQ(v.Error, "b is not answering; using the normal internet connection until it is back");
  EXPECT_TRUE(Logged("use network: no handshake with b for 3m0s"));

  // Answering again: back at the first poll 30 s after the drop.
  Handshake(b_.NodeID, clock_.Now());
  Advance(20s);
  Poll(d);
  EXPECT_FALSE(ViaOf(d).Active);
  Advance(10s);
  Poll(d);
  EXPECT_TRUE(ViaOf(d).Active);
  EXPECT_EQ(ViaOf(d).Error, "");

  // The device switches sharing off while it still answers.
  Share(b_, false);
  Poll(d);
  v = ViaOf(d);
  EXPECT_FALSE(v.Active);
  EXPECT_THAT(v.Error, ::testing::StartsWith("b does not share its network: "));
  Share(b_, true);
  Handshake(b_.NodeID, clock_.Now());
  Poll(d);
  EXPECT_TRUE(ViaOf(d).Active);

  // The device leaves the network.
  fc_.Forget(b_.NodeID);
  Poll(d);
  v = ViaOf(d);
  EXPECT_FALSE(v.Active);
  EXPECT_EQ(v.Error, "the device is no longer on your network");
  EXPECT_EQ(v.Device.Name, "device " + std::to_string(b_.NodeID));
  EXPECT_EQ(Held(d)->Via, b_.NodeID) << "the choice stays";
}

// The via watchdog's drop changes where internet traffic goes: the public
// address is probed again then, so the device's address is not shown for
// the next ten minutes.
TEST_F(ViaTest, WatchdogDropProbesThePublicAddressAgain) {
  AddressEcho echo("203.0.113.5");  // b's connection
  Config cfg = NetCfg("a");
  cfg.IPEcho = echo.URL();
  Daemon& d = Driven(a_, cfg);
  Handshake(b_.NodeID, clock_.Now());
  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));
  Settle(d, "203.0.113.5");

  echo.Set("198.51.100.7");
  Share(b_, false);
  Poll(d);
  ASSERT_FALSE(ViaOf(d).Active);
  ProbedAfter(d, "198.51.100.7", clock_.Now());
}

TEST_F(ViaTest, NoPhysicalRouteWaitsInsteadOfRoutingTheTunnelIntoItself) {
  Daemon& d = Start();
  Handshake(b_.NodeID, clock_.Now());
  net_->SetRoute("1.1.1.1", std::unexpected(base::NewError("no route to 1.1.1.1")));
  auto err = d.SetVia(base::Context(), b_.NodeID);
  EXPECT_EQ(err.Message(), "no route to the internet over this PC's own connection");
  EXPECT_TRUE(net_->Calls().empty());
  EXPECT_FALSE(ViaOf(d).Active);

  net_->SetRoute("1.1.1.1", netcfg::Route{.IfIndex = 1});
  Handshake(b_.NodeID, clock_.Now().Add(30s));
  Advance(29s);
  Poll(d);
  EXPECT_FALSE(ViaOf(d).Active);
  Advance(1s);
  Poll(d);
  EXPECT_TRUE(ViaOf(d).Active);
}

TEST_F(ViaTest, PublicServerAndViaExcludeEachOther) {
  Daemon& d = Start();
  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));
  net_->ClearCalls();
  ASSERT_FALSE(d.SetExit(base::Context(), 5, "DE", "Berlin"));
  EXPECT_THAT(net_->Calls(),
              ElementsAre("remove-via mem0", ::testing::StartsWith("apply-exit lo")));
  auto saved = LoadState(Dir("a"));
  EXPECT_EQ(saved->Via, 0u);
  EXPECT_EQ(saved->Exit.ID, 5);

  net_->ClearCalls();
  ASSERT_FALSE(d.SetVia(base::Context(), b_.NodeID));
  EXPECT_THAT(net_->Calls(), ElementsAre("remove-exit lo", ::testing::StartsWith("apply-via")));
  saved = LoadState(Dir("a"));
  EXPECT_EQ(saved->Via, b_.NodeID);
  EXPECT_EQ(saved->Exit, control::Exit{});
  EXPECT_EQ(d.GetStatus().Exit, std::nullopt);
}

TEST_F(ExitViaTest, SharingSwitch) {
  // A save that fails changes nothing.
  Config cfg = Cfg("a");
  ASSERT_FALSE(base::WriteFileAtomic(Dir("file"), "not a folder", 0600));
  cfg.StateDir = Dir("file");
  Daemon& broken = Driven(Device("a"), cfg);
  EXPECT_TRUE(broken.SetShare(false));
  EXPECT_FALSE(Held(broken)->ShareOff);
  EXPECT_TRUE(Sharing(broken)->Enabled());
  EXPECT_TRUE(broken.GetStatus().Share.Enabled);

  // Switching wakes the poll that tells the other devices.
  size_t polls = fc_.Requests(kMap).size();
  Daemon& d = Started(Device("b"), Cfg("b"));
  ASSERT_TRUE(fc_.WaitAnswered(kMap, polls + 1));
  ASSERT_FALSE(d.SetShare(false));
  ASSERT_TRUE(fc_.WaitAnswered(kMap, polls + 2));
  EXPECT_FALSE(fc_.LastMap(Held(d)->NodeID)->Share);
  EXPECT_FALSE(Sharing(d)->Enabled());
  EXPECT_TRUE(LoadState(Dir("b"))->ShareOff);

  // A bring-up that read the State before the switch still makes its
  // sharing layer with the switch as it is now.
  State before = *Held(d);
  ASSERT_FALSE(d.SetShare(true));
  d.Down();
  ASSERT_FALSE(d.SetShare(false));
  before.ShareOff = false;
  ASSERT_FALSE(BringUp(d, before));
  EXPECT_FALSE(Sharing(d)->Enabled());
  Teardown(d);
}

TEST_F(ViaTest, RoutesAndClientCalls) {
  Daemon& d = Start();
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  Local l = NewLocal((*srv)->Addr());

  auto list = l.Exits();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<control::Exit>{{5, "DE", "Berlin"}, {9, "JP", "Tokyo"}}));

  // Location ids are 64-bit: one beyond 32 bits is a location the server
  // does not know, never cut to another id or to off.
  for (int64_t id : {int64_t{4294967296} + 5, int64_t{-1}}) {
    auto st = l.SetExit(id, "DE", "Berlin");
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Message(), "no such location") << id;
    EXPECT_EQ(Held(d)->Exit.ID, id);
  }
  EXPECT_EQ(Connects(), 2u);
  ASSERT_TRUE(l.SetExit(0, "", ""));
  fc_.ClearRequests();
  for (std::string body : {R"({"id":-1})", R"({"id":"3"})", R"({"id":4294967296})"}) {
    auto v = base::json::Parse(body);
    auto err = l.call<base::json::Value, void>("POST", "/via", &*v, nullptr);
    EXPECT_EQ(err.Message(), "invalid JSON") << body;
  }
  EXPECT_EQ(Connects(), 0u);
  EXPECT_EQ(Held(d)->Via, 0u);

  auto st = l.SetExit(5, "DE", "Berlin");
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->Exit->Running);
  st = l.SetVia(b_.NodeID);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->Via->Active);
  EXPECT_EQ(st->Exit, std::nullopt);
  EXPECT_EQ(l.SetVia(c_.NodeID).error().Message(),
            "c does not share its network: open VELDOR Vrin there and switch on \"Let other "
            "devices use this PC's network\" in Settings");
  EXPECT_FALSE(l.SetShare(false));
  EXPECT_FALSE(l.GetStatus()->Share.Enabled);

  fc_.Script("GET /api/v1/exits", {.status = 403, .body = R"({"error":"not on this plan"})"});
  EXPECT_EQ(l.Exits().error().Message(), "not on this plan");
  (*srv)->Close();
}

}  // namespace
}  // namespace zarkel::client

// Two daemons in userspace mode against the test control server and relay
// on loopback: registration with and without an account, polls, peers,
// WireGuard handshakes, TCP through the private network, re-registration
// after the server forgot a device, logout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/net.h"
#include "internal/client/daemon.h"
#include "internal/netstack/netstack.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kEventTimeout = 20s;

using testing::LogLines;

// One device: its state folder, its log and its userspace network.
struct Device {
  std::string dir;
  LogLines log;
  std::mutex mu;
  std::shared_ptr<netstack::Stack> net;  // the current tunnel's
  std::unique_ptr<Daemon> d;

  std::shared_ptr<netstack::Stack> Net() {
    std::lock_guard lock(mu);
    return net;
  }
};

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    server_.AddAccount("ann@example.com", "secret");
    testing::RelayServerOptions ropts;
    ropts.token_of = testing::TokensOf(server_);
    ASSERT_FALSE(relay_.Start(std::move(ropts)));
    server_.SetRelayAddr(relay_.Addr().String());
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "daemon_integration.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (auto* dev : {&a_, &b_}) {
      if (dev->d) dev->d->Stop();
      dev->d.reset();
    }
    relay_.Stop();
    server_.Stop();
    std::filesystem::remove_all(root_);
  }

  // Userspace mode: the tunnel ends in a TCP/IP stack of this process.
  Config UserspaceConfig(Device& dev, std::string_view name) {
    dev.dir = root_ + "/" + std::string(name);
    Config cfg;
    cfg.StateDir = dev.dir;
    cfg.DefaultServerURL = server_.URL();
    cfg.Logf = dev.log.Sink();
    cfg.STUNServers = std::vector<std::string>{};
    cfg.TestLoopback = true;
    cfg.SkipNetcfg = true;
    cfg.TUNFactory = [&dev](std::string_view prefix, int mtu) -> base::Result<engine::SystemTUN> {
      auto p = base::ParsePrefix(prefix);
      if (!p) return std::unexpected(p.error());
      auto t = engine::NewNetstackTUN(p->Address(), mtu);
      if (!t) return std::unexpected(t.error());
      std::lock_guard lock(dev.mu);
      dev.net = t->net;
      return engine::SystemTUN{t->device, "userspace"};
    };
    cfg.VrinListen =
        [&dev](std::string_view addr) -> base::Result<std::unique_ptr<base::Listener>> {
      auto net = dev.Net();
      if (!net) return std::unexpected(base::ErrClosed);
      return net->ListenTCP(addr);
    };
    cfg.VrinDial = [&dev](const base::Context& ctx,
                          std::string_view addr) -> base::Result<base::UniqueFD> {
      auto net = dev.Net();
      if (!net) return std::unexpected(base::ErrClosed);
      return net->DialTCP(ctx, addr);
    };
    return cfg;
  }

  // Starts a daemon without an identity; with `anonymous` it registers
  // without an account and comes up on its own.
  void Start(Device& dev, std::string_view name, bool anonymous) {
    Config cfg = UserspaceConfig(dev, name);
    cfg.Anonymous = anonymous;
    dev.d = std::make_unique<Daemon>(std::nullopt, cfg);
    ASSERT_FALSE(dev.d->Start(base::Context::Background()));
    if (anonymous) {
      ASSERT_TRUE(dev.log.WaitFor("up: ")) << dev.log.All();
    }
  }

  void Login(Device& dev, std::string_view name) {
    base::Error err =
        dev.d->Login(base::Context::Background(), server_.URL(), "ann@example.com", "secret", name);
    ASSERT_FALSE(err) << err << "\n" << dev.log.All();
  }

  // A listens on its private address, B dials it through the tunnel; one
  // line goes each way.
  void ExchangeOverTCP(Device& from, Device& to) {
    Status ts = to.d->GetStatus();
    std::string addr = ts.Node.IP + ":7000";
    auto ln = to.d->config().VrinListen(addr);
    ASSERT_TRUE(ln) << ln.error();
    std::thread server([&] {
      auto fd = (*ln)->Accept();
      ASSERT_TRUE(fd) << fd.error();
      base::UniqueFD conn(*fd);
      char buf[5] = {};
      ASSERT_EQ(::recv(conn.Get(), buf, 4, MSG_WAITALL), 4);
      EXPECT_STREQ(buf, "ping");
      ASSERT_EQ(::send(conn.Get(), "pong", 4, MSG_NOSIGNAL), 4);
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEventTimeout);
    auto conn = from.d->config().VrinDial(ctx, addr);
    if (!conn) {
      (*ln)->Close();
      server.join();
      FAIL() << "dial " << addr << ": " << conn.error() << "\n" << from.log.All();
    }
    ASSERT_EQ(::send(conn->Get(), "ping", 4, MSG_NOSIGNAL), 4);
    char buf[5] = {};
    EXPECT_EQ(::recv(conn->Get(), buf, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "pong");
    server.join();
    (*ln)->Close();
  }

  // The status entry of the peer with that id.
  static std::optional<PeerStatus> PeerOf(const Status& s, uint32_t id) {
    for (const auto& p : s.Peers) {
      if (p.ID == id) return p;
    }
    return std::nullopt;
  }

  testing::FakeControl server_;
  testing::RelayServer relay_;
  std::string root_;
  Device a_, b_;
};

TEST_F(TwoDaemons, RegisterFindEachOtherAndTalkThroughTheTunnel) {
  // A was registered from the command line before its service started;
  // the service runs with the Vrin ID switch.
  Config cfg = UserspaceConfig(a_, "a");
  cfg.ServerURL = server_.URL();
  cfg.Email = "ann@example.com";
  cfg.Password = "secret";
  cfg.DeviceName = "alpha";
  auto registered = client::Login(base::Context::Background(), cfg);
  ASSERT_TRUE(registered) << registered.error();
  cfg.Anonymous = true;
  a_.d = std::make_unique<Daemon>(*registered, cfg);
  ASSERT_FALSE(a_.d->Start(base::Context::Background())) << a_.log.All();
  Status as = a_.d->GetStatus();
  ASSERT_TRUE(as.LoggedIn);
  ASSERT_TRUE(as.Running);
  ASSERT_EQ(as.Node.VrinID.size(), 11u) << as.Node.VrinID;

  // B logs in on the same account: each comes to know the other.
  Start(b_, "b", false);
  Login(b_, "beta");
  Status bs = b_.d->GetStatus();
  ASSERT_TRUE(PeerOf(bs, as.Node.ID)) << "the registration answer lists A";
  a_.d->wakeSync();
  ASSERT_TRUE(a_.log.WaitFor("sync: peer list changed (1 peers)")) << a_.log.All();

  // The line is logged as the new list goes to the tunnel; a connection
  // A opens shows it arrived.
  ExchangeOverTCP(a_, b_);
  ExchangeOverTCP(b_, a_);
  auto peer = PeerOf(a_.d->GetStatus(), bs.Node.ID);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->Connected);
  EXPECT_FALSE(peer->LastHandshake.IsZero());
  EXPECT_GT(peer->RxBytes, 0u);
  EXPECT_TRUE(peer->Path.starts_with("direct ") || peer->Path == "relay") << peer->Path;
  EXPECT_EQ(a_.d->GetStatus().State, "connected");
  EXPECT_EQ(a_.d->GetStatus().RelayAddr, relay_.Addr().String());

  // Logging out keeps the device registered without an account (the
  // daemon runs with the Vrin ID switch): same Vrin ID, network up.
  ASSERT_FALSE(a_.d->Logout(base::Context::Background()));
  Status out = a_.d->GetStatus();
  EXPECT_FALSE(out.LoggedIn);
  EXPECT_TRUE(out.Running);
  EXPECT_EQ(out.Node.VrinID, as.Node.VrinID);
  EXPECT_EQ(a_.log.Count("logged out; this PC keeps Vrin ID " + as.Node.VrinID), 1u);
  std::string digits = as.Node.VrinID;
  std::erase(digits, ' ');
  EXPECT_EQ(LoadState(a_.dir)->VrinID, digits);

  // B's logout removes it and its state files; it waits idle.
  ASSERT_FALSE(b_.d->Logout(base::Context::Background()));
  EXPECT_EQ(b_.d->GetStatus().State, "needs_login");
  EXPECT_FALSE(b_.d->GetStatus().Running);
  EXPECT_FALSE(std::filesystem::exists(b_.dir + "/state.json"));
  EXPECT_EQ(server_.Nodes().size(), 1u);
}

TEST_F(TwoDaemons, ForgottenDeviceRegistersAgainAndComesBackUp) {
  Start(a_, "a", true);
  Status before = a_.d->GetStatus();
  ASSERT_TRUE(before.Running);
  server_.Forget(before.Node.ID);
  a_.d->wakeSync();
  ASSERT_TRUE(a_.log.WaitFor("identity changed (node ")) << a_.log.All();
  ASSERT_TRUE(a_.log.WaitFor("up: ", 2)) << a_.log.All();
  EXPECT_EQ(a_.log.Count("sync: control: unauthorized"), 1u) << a_.log.All();

  // A fresh registration: new node, new address, and the tunnel restarted
  // on it, with the new identity in state.json.
  Status after = a_.d->GetStatus();
  EXPECT_TRUE(after.Running);
  EXPECT_NE(after.Node.ID, before.Node.ID);
  EXPECT_NE(after.Node.IP, before.Node.IP);
  EXPECT_EQ(a_.log.Count("up: "), 2u);
  EXPECT_EQ(a_.log.Count("down"), 1u);
  auto saved = LoadState(a_.dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->NodeID, after.Node.ID);
  EXPECT_TRUE(server_.NodeByToken(saved->NodeToken));

  // The new identity polls with its new token.
  server_.ClearRequests();
  a_.d->wakeSync();
  ASSERT_TRUE(server_.WaitRequests("POST /api/v1/map", 1));
  auto polls = server_.Requests("POST /api/v1/map");
  EXPECT_EQ(polls.at(0).Header("Authorization"), "Bearer " + saved->NodeToken);
}

}  // namespace
}  // namespace zarkel::client

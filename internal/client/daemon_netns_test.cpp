// Two daemons on system TUN devices, each in a network namespace of its
// own, with the control server and the relay in a third (the hub) that
// both reach. Each daemon gives its interface the private address and
// routes the network through it; a ping between the two private addresses
// crosses the tunnel.
//
//   a (10.99.1.2) ---- hub (10.99.1.1, 10.99.2.1; services on 10.99.0.1) ---- b (10.99.2.2)
//
// Without forwarding in the hub, a and b cannot reach each other directly:
// only the relay joins them. With forwarding, hole punching finds the
// direct path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/base/process.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_netns_harness_test.h"
#include "internal/netcfg/netcfg.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"
#include "testing/netns/netns.h"
#include "testing/netns/probe.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

constexpr auto kEventTimeout = 20s;

using Host = NetnsHost;

class DaemonNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    bool forward = GetParam();
    for (auto [host, label] : {std::pair{&hub_, "hub"}, {&a_, "dma"}, {&b_, "dmb"}}) {
      ASSERT_FALSE(host->Create(label));
    }
    ASSERT_FALSE(testing::Link(*hub_.ns, "ha", "10.99.1.1/24", *a_.ns, "eth0", "10.99.1.2/24"));
    ASSERT_FALSE(testing::Link(*hub_.ns, "hb", "10.99.2.1/24", *b_.ns, "eth0", "10.99.2.2/24"));
    ASSERT_FALSE(hub_.ns->MustRun({"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}));
    ASSERT_FALSE(hub_.ns->MustRun(
        {"sysctl", "-qw", std::string("net.ipv4.ip_forward=") + (forward ? "1" : "0")}));
    ASSERT_FALSE(a_.ns->MustRun({"ip", "route", "add", "default", "via", "10.99.1.1"}));
    ASSERT_FALSE(b_.ns->MustRun({"ip", "route", "add", "default", "via", "10.99.2.1"}));

    base::Error err;
    ASSERT_FALSE(hub_.ns->Enter([&] {
      testing::FakeControlOptions copts;
      copts.listen = "10.99.0.1:0";
      if ((err = server_.Start(copts))) return;
      testing::RelayServerOptions ropts;
      ropts.listen = "10.99.0.1:0";
      ropts.token_of = testing::TokensOf(server_);
      err = relay_.Start(std::move(ropts));
    }));
    ASSERT_FALSE(err);
    server_.AddAccount("ann@example.com", "secret");
    server_.SetRelayAddr(relay_.Addr().String());

    std::string tmpl = (std::filesystem::temp_directory_path() / "daemon_netns.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    for (Host* h : {&a_, &b_}) {
      if (h->d) h->d->Stop();
      h->d.reset();
    }
    relay_.Stop();
    server_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Starts the host's daemon inside its namespace (its sockets, TUN device
  // and tasks live there) and logs it in.
  void Join(Host& h, std::string_view name) {
    base::Error err = h.Join(h.Cfg(root_ + "/" + std::string(name)), server_.URL(), name);
    ASSERT_FALSE(err) << err << "\n" << h.log.All();
  }

  Host hub_, a_, b_;
  testing::FakeControl server_;
  testing::RelayServer relay_;
  std::string root_;
};

TEST_P(DaemonNetns, PingBetweenThePrivateAddresses) {
  bool forward = GetParam();
  Join(a_, "alpha");
  Join(b_, "beta");
  // Once b's first poll told the server its endpoints, a's next poll
  // brings them along with b.
  ASSERT_TRUE(server_.WaitRequests("POST /api/v1/map", 2));
  a_.d->wakeSync();
  ASSERT_TRUE(a_.log.WaitFor("sync: peer list changed (1 peers)")) << a_.log.All();

  Status as = a_.d->GetStatus(), bs = b_.d->GetStatus();
  ASSERT_TRUE(as.Running && bs.Running);
  // The daemon gave its interface the address.
  ASSERT_FALSE(a_.ns->MustRun({"ip", "-4", "addr", "show", "dev", as.Interface}));
  auto addr = a_.ns->Run({"ip", "-4", "-o", "addr", "show", "dev", as.Interface});
  EXPECT_NE(addr.out.find(as.Node.IP + "/10"), std::string::npos) << addr.out;

  for (auto [from, to] : {std::pair{&a_, bs.Node.IP}, {&b_, as.Node.IP}}) {
    base::Error err = testing::Ping(*from->ns, to, kEventTimeout);
    ASSERT_FALSE(err) << err << "\n" << a_.log.All() << "\n" << b_.log.All();
  }

  Status after = a_.d->GetStatus();
  ASSERT_EQ(after.Peers.size(), 1u);
  // The first answers may come through the relay while the punches are on
  // their way; traffic keeps flowing until the direct path is taken.
  auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  while (forward && !after.Peers[0].Path.starts_with("direct") &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(testing::Ping(*a_.ns, bs.Node.IP, kEventTimeout));
    after = a_.d->GetStatus();
  }
  const PeerStatus& peer = after.Peers[0];
  EXPECT_TRUE(peer.Connected);
  EXPECT_GT(peer.RxBytes, 0u);
  if (forward) {
    EXPECT_TRUE(peer.Path.starts_with("direct 10.99.2.2:")) << peer.Path;
  } else {
    EXPECT_EQ(peer.Path, "relay");
    EXPECT_TRUE(after.RelayConnected);
    EXPECT_GT(relay_.Forwarded(), 0u);
  }
  EXPECT_EQ(after.State, "connected");
}

INSTANTIATE_TEST_SUITE_P(Paths, DaemonNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Direct" : "RelayOnly"; });

}  // namespace
}  // namespace zarkel::client

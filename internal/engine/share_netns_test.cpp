// Sharing end to end: device A shares its connection; device B routes an
// outside prefix into its tunnel, and its TCP and UDP to a host reachable
// only from A leave through A and come back.
//
//   B (100.64.0.2) --veth 192.168.70.0/24-- A (100.64.0.1) --veth 203.0.113.0/24-- outside
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "internal/engine/engine.h"
#include "internal/engine/shared_tun.h"
#include "internal/engine/testbind.h"
#include "internal/wg/bind_std.h"
#include "testing/netns/netns.h"
#include "testing/netns/probe.h"

namespace zarkel::engine {
namespace {

using namespace std::chrono_literals;
using zarkel::testing::Netns;

constexpr uint16_t kPortA = 51001, kPortB = 51002;

std::string NodeAddr(uint32_t id) {
  return id == 1 ? fmt::format("192.168.70.1:{}", kPortA) : fmt::format("192.168.70.2:{}", kPortB);
}

base::Prefix P(std::string_view s) { return *base::ParsePrefix(s); }

TEST(ShareNetns, TCPAndUDPLeaveThroughTheSharingDevice) {
  if (auto why = zarkel::testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns_a = Netns::Create("sha");
  auto ns_b = Netns::Create("shb");
  auto ns_o = Netns::Create("sho");
  ASSERT_TRUE(ns_a && ns_b && ns_o);
  Netns &a = **ns_a, &b = **ns_b, &o = **ns_o;
  ASSERT_FALSE(zarkel::testing::Link(a, "va", "192.168.70.1/24", b, "vb", "192.168.70.2/24"));
  ASSERT_FALSE(zarkel::testing::Link(a, "vo", "203.0.113.1/24", o, "vx", "203.0.113.2/24"));

  auto key_a = *keys::NewPrivateKey(), key_b = *keys::NewPrivateKey();
  std::shared_ptr<SharedTUN> share;
  std::unique_ptr<Engine> eng_a, eng_b;
  std::string if_a, if_b;
  // Everything of A is made inside A, so its dials and sockets leave there.
  ASSERT_FALSE(a.Enter([&] {
    auto t = NewSystemTUN("utun", 1280);
    ASSERT_TRUE(t) << t.error();
    if_a = t->name;
    auto s = NewSharedTUN(t->device, *base::ParseAddr("100.64.0.1"), P("100.64.0.0/10"), 1280, {});
    ASSERT_TRUE(s) << s.error();
    share = *s;
    share->SetEnabled(true);
    auto e =
        Engine::New(key_a, testing::NewNodeBind(std::make_shared<wg::StdBind>(), NodeAddr, kPortA),
                    share, false);
    ASSERT_TRUE(e) << e.error();
    eng_a = std::move(*e);
    ASSERT_FALSE(eng_a->Up());
  }));
  ASSERT_FALSE(b.Enter([&] {
    auto t = NewSystemTUN("utun", 1280);
    ASSERT_TRUE(t) << t.error();
    if_b = t->name;
    auto e =
        Engine::New(key_b, testing::NewNodeBind(std::make_shared<wg::StdBind>(), NodeAddr, kPortB),
                    t->device, false);
    ASSERT_TRUE(e) << e.error();
    eng_b = std::move(*e);
    ASSERT_FALSE(eng_b->Up());
  }));
  ASSERT_TRUE(eng_a && eng_b);
  // Only B keeps the tunnel alive: two sides starting handshakes at once
  // would cross and wait for the rekey time-out.
  ASSERT_FALSE(eng_a->SetPeers({{2, key_b.Public(), {P("100.64.0.2/32")}, 500ms}}));
  ASSERT_FALSE(
      eng_b->SetPeers({{1, key_a.Public(), {P("100.64.0.1/32"), P("203.0.113.0/24")}, 25s}}));
  ASSERT_FALSE(a.MustRun({"ip", "addr", "add", "100.64.0.1/10", "dev", if_a}));
  ASSERT_FALSE(a.MustRun({"ip", "link", "set", if_a, "up"}));
  ASSERT_FALSE(b.MustRun({"ip", "addr", "add", "100.64.0.2/10", "dev", if_b}));
  ASSERT_FALSE(b.MustRun({"ip", "link", "set", if_b, "up"}));
  ASSERT_FALSE(b.MustRun({"ip", "route", "add", "203.0.113.0/24", "dev", if_b}));

  // The outside host is not reachable from B but through the tunnel.
  ASSERT_FALSE(zarkel::testing::Ping(b, "100.64.0.1", 10s));

  auto echo = zarkel::testing::EchoServer::Start(o, "203.0.113.2");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_FALSE(zarkel::testing::EchoStream(b, "203.0.113.2", (*echo)->port(), 1 << 20, 20s));

  // UDP: the outside answers each datagram with the sender's address, which
  // must be A's.
  base::UniqueFD server, client;
  ASSERT_FALSE(o.Enter([&] { server.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }));
  ASSERT_FALSE(b.Enter([&] { client.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5300);
  inet_pton(AF_INET, "203.0.113.2", &sa.sin_addr);
  ASSERT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::jthread answer([&] {
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    pollfd p{server.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    ssize_t n =
        ::recvfrom(server.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string reply = std::string(buf, static_cast<size_t>(n)) + " from " + ip;
    ::sendto(server.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  ASSERT_EQ(::sendto(client.Get(), "hi", 2, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 2);
  pollfd p{client.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[512];
  ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string_view(buf, static_cast<size_t>(n)), "hi from 203.0.113.1");

  auto st = share->Stats();
  EXPECT_EQ(st.Total, 2);
  EXPECT_GT(st.RxBytes, 1u << 20);
  EXPECT_GE(st.TxBytes, (1u << 20) + 17);

  // Switched off, new flows no longer leave.
  share->SetEnabled(false);
  EXPECT_TRUE(zarkel::testing::EchoStream(b, "203.0.113.2", (*echo)->port(), 1000, 300ms));
  eng_b->Close();
  eng_a->Close();
}

TEST(SystemTUNNetns, NameFromTheSystemAndDefaultMTU) {
  if (auto why = zarkel::testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = Netns::Create("tun");
  ASSERT_TRUE(ns);
  ASSERT_FALSE((*ns)->Enter([&] {
    for (int mtu : {0, -1}) {
      auto t = NewSystemTUN("utun", mtu);
      ASSERT_TRUE(t) << t.error();
      EXPECT_TRUE(t->name.starts_with("utun") && t->name.size() > 4) << t->name;
      EXPECT_EQ(*t->device->MTU(), 1280);
      (void)t->device->Close();
    }
  }));
}

}  // namespace
}  // namespace zarkel::engine

// Our device against Debian's wireguard-go, in network namespaces linked by
// a veth pair: traffic both ways, a handshake started from either side,
// persistent keepalives, a preshared key and an IPv6 endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/wg/interop_peers.h"
#include "testing/netns/probe.h"

namespace zarkel::wg::interop {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPortA = 51001, kPortB = 51002;
constexpr size_t kStreamBytes = 1 << 20;

// Which kind of peer sits in namespace A, the only side that knows the
// other's endpoint and so the one that starts the handshake.
struct Pairing {
  const char* name;
  bool ours_in_a;
  bool ipv6_endpoint;
  bool preshared_key;
};

std::string RandomHex32() {
  uint8_t b[32];
  randombytes_buf(b, sizeof b);
  std::string hex;
  for (uint8_t c : b) hex += fmt::format("{:02x}", c);
  return hex;
}

class Interop : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_GE(sodium_init(), 0);
    auto a = testing::Netns::Create("wga");
    auto b = testing::Netns::Create("wgb");
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    a_ = std::move(*a);
    b_ = std::move(*b);
    ASSERT_FALSE(testing::Link(*a_, "va", "192.168.50.1/24", *b_, "vb", "192.168.50.2/24"));
    ASSERT_FALSE(a_->MustRun({"ip", "addr", "add", "fd00:50::1/64", "dev", "va", "nodad"}));
    ASSERT_FALSE(b_->MustRun({"ip", "addr", "add", "fd00:50::2/64", "dev", "vb", "nodad"}));
  }

  // Starts both sides; A gets B's endpoint (and `keepalive`), B nothing.
  void StartPair(int keepalive = 0) {
    const Pairing& p = GetParam();
    Config ca, cb;
    ca.key = keys::NewPrivateKey().value();
    cb.key = keys::NewPrivateKey().value();
    ca.listen_port = kPortA;
    cb.listen_port = kPortB;
    ca.peer.key = cb.key.Public();
    cb.peer.key = ca.key.Public();
    ca.peer.allowed_ip = "10.10.0.2/32";
    cb.peer.allowed_ip = "10.10.0.1/32";
    ca.peer.endpoint = p.ipv6_endpoint ? fmt::format("[fd00:50::2]:{}", kPortB)
                                       : fmt::format("192.168.50.2:{}", kPortB);
    ca.peer.persistent_keepalive = keepalive;
    if (p.preshared_key) ca.peer.preshared_key = cb.peer.preshared_key = RandomHex32();

    // B first, up and listening, so that A's first handshake finds it.
    auto b = p.ours_in_a ? StartWireguardGo(*b_, cb) : StartOurs(*b_, cb);
    ASSERT_TRUE(b) << b.error();
    side_b_ = std::move(*b);
    ASSERT_NO_FATAL_FAILURE(Configure(*b_, *side_b_, "10.10.0.2/24"));
    auto a = p.ours_in_a ? StartOurs(*a_, ca) : StartWireguardGo(*a_, ca);
    ASSERT_TRUE(a) << a.error();
    side_a_ = std::move(*a);
    ASSERT_NO_FATAL_FAILURE(Configure(*a_, *side_a_, "10.10.0.1/24"));
  }

  static void Configure(const testing::Netns& ns, const Side& side, const char* addr) {
    ASSERT_FALSE(ns.MustRun({"ip", "addr", "add", addr, "dev", side.ifname()}));
    ASSERT_FALSE(ns.MustRun({"ip", "link", "set", side.ifname(), "up"}));
  }

  void TearDown() override {
    // The peers go before their namespaces.
    side_a_.reset();
    side_b_.reset();
  }

  std::unique_ptr<testing::Netns> a_, b_;
  std::unique_ptr<Side> side_a_, side_b_;
};

TEST_P(Interop, PingAndTcpStreamBothWays) {
  StartPair();
  // Only A can start: B learns A's endpoint from the handshake.
  ASSERT_FALSE(testing::Ping(*a_, "10.10.0.2", 10s));
  ASSERT_FALSE(testing::Ping(*b_, "10.10.0.1", 10s));

  auto srv_b = testing::EchoServer::Start(*b_, "10.10.0.2");
  auto srv_a = testing::EchoServer::Start(*a_, "10.10.0.1");
  ASSERT_TRUE(srv_a && srv_b);
  EXPECT_FALSE(testing::EchoStream(*a_, "10.10.0.2", (*srv_b)->port(), kStreamBytes, 20s));
  EXPECT_FALSE(testing::EchoStream(*b_, "10.10.0.1", (*srv_a)->port(), kStreamBytes, 20s));

  auto sa = side_a_->State();
  auto sb = side_b_->State();
  ASSERT_TRUE(sa && sb) << (sa ? sb.error() : sa.error());
  EXPECT_NE(sa->last_handshake_sec, 0);
  EXPECT_NE(sb->last_handshake_sec, 0);
  EXPECT_GT(sa->rx_bytes, kStreamBytes);
  EXPECT_GT(sb->rx_bytes, kStreamBytes);
  EXPECT_EQ(sb->endpoint, GetParam().ipv6_endpoint ? fmt::format("[fd00:50::1]:{}", kPortA)
                                                   : fmt::format("192.168.50.1:{}", kPortA));
}

// Counts WireGuard keepalives (transport messages with an empty payload:
// 32 bytes of UDP payload) arriving on B's veth.
class KeepaliveCounter {
 public:
  explicit KeepaliveCounter(const testing::Netns& ns) {
    (void)ns.Enter([&] {
      fd_.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex("vb"));
      if (fd_ && ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fd_.Reset();
    });
  }
  bool ok() const { return static_cast<bool>(fd_); }

  // Waits until n keepalives have arrived, at most `limit`.
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int seen = 0;
    while (seen < n) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t got =
          ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      size_t ip_len = (buf[0] >> 4) == 4 ? (buf[0] & 0x0f) * 4u : 40u;
      uint8_t proto = (buf[0] >> 4) == 4 ? buf[9] : buf[6];
      if (proto != IPPROTO_UDP || static_cast<size_t>(got) != ip_len + 8 + 32) continue;
      if (buf[ip_len + 8] == 4) seen++;  // message type 4: transport data
    }
    return true;
  }

 private:
  base::UniqueFD fd_;
};

// A peer with a persistent keepalive keeps the session alive on its own: with
// no traffic at all, the handshake happens and keepalives keep coming.
TEST_P(Interop, PersistentKeepaliveWithoutTraffic) {
  KeepaliveCounter counter(*b_);
  ASSERT_TRUE(counter.ok());
  StartPair(/*keepalive=*/1);
  EXPECT_TRUE(counter.WaitFor(3, 10s)) << "keepalives from A every second";
  auto sb = side_b_->State();
  ASSERT_TRUE(sb) << sb.error();
  EXPECT_NE(sb->last_handshake_sec, 0);
}

// The wg-peer program (our device as the benchmark runs it) reaches
// wireguard-go, and ends cleanly on SIGTERM.
TEST(WgPeerProgram, CarriesTrafficAndStopsOnSigterm) {
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto a = testing::Netns::Create("pga");
  auto b = testing::Netns::Create("pgb");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(testing::Link(**a, "va", "192.168.51.1/24", **b, "vb", "192.168.51.2/24"));
  auto ka = keys::NewPrivateKey().value(), kb = keys::NewPrivateKey().value();
  Config cb{kb, kPortB, {ka.Public(), "", "", "10.11.0.1/32", 0}};
  auto go = StartWireguardGo(**b, cb);
  ASSERT_TRUE(go) << go.error();
  ASSERT_FALSE((*b)->MustRun({"ip", "addr", "add", "10.11.0.2/24", "dev", (*go)->ifname()}));
  ASSERT_FALSE((*b)->MustRun({"ip", "link", "set", (*go)->ifname(), "up"}));

  char path[] = "/tmp/zk-peerconf-XXXXXX";
  base::UniqueFD fd(::mkstemp(path));
  ASSERT_TRUE(fd);
  ASSERT_EQ(
      base::WriteAll(fd.Get(), fmt::format("private_key={}\nlisten_port={}\npublic_key={}\n"
                                           "allowed_ip=10.11.0.2/32\nendpoint=192.168.51.2:{}\n",
                                           ka.Hex(), kPortA, kb.Public().Hex(), kPortB)),
      0);
  fd.Reset();
  auto peer = (*a)->Start({WG_PEER_PATH, "zkpeer0", path});
  ASSERT_TRUE(peer) << peer.error();
  // The interface exists once the program has opened it; the device is up
  // right after, and packets to it wait in the TUN until then.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(*a)->Run({"ip", "link", "show", "zkpeer0"}).ok()) {
    ASSERT_TRUE((*peer)->Running()) << (*peer)->Stop().out;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  ASSERT_FALSE((*a)->MustRun({"ip", "addr", "add", "10.11.0.1/24", "dev", "zkpeer0"}));
  ASSERT_FALSE((*a)->MustRun({"ip", "link", "set", "zkpeer0", "up"}));
  EXPECT_FALSE(testing::Ping(**a, "10.11.0.2", 10s));

  auto res = (*peer)->Stop();
  EXPECT_EQ(res.exit_code, 0) << res.out;
  EXPECT_NE(res.out.find("interface zkpeer0"), std::string::npos) << res.out;
  (void)base::RemoveFile(path);
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, Interop,
    ::testing::Values(Pairing{"OursStartsOverIPv4WithPresharedKey", true, false, true},
                      Pairing{"WireguardGoStartsOverIPv6", false, true, false}),
    [](const ::testing::TestParamInfo<Pairing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarkel::wg::interop

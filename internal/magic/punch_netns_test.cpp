// Hole punching between two hosts, each behind its own masquerading NAT,
// with Debian's coturn as the STUN server and the test relay on a third,
// "public" network:
//
//   hostA 10.0.1.2 - natA 198.51.100.1 - pub 198.51.100.2 / .6 - natB 198.51.100.5 - hostB 10.0.2.2
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "internal/base/fd.h"
#include "internal/magic/magic.h"
#include "internal/magic/testpeer.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::magic {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    if (auto err_ = (expr)) FAIL() << #expr ": " << err_; \
  } while (0)

// A NAT router: masquerade out of "wan", and no new connections into the
// router itself from there (a packet that found no mapping is dropped
// before conntrack keeps it, as home routers do).
base::Error MakeNAT(const Netns& ns, const std::string& upstream) {
  std::vector<std::vector<std::string>> cmds = {
      {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
      {"ip", "route", "add", "default", "via", upstream},
      {"nft", "add", "table", "ip", "nat"},
      {"nft", "add", "chain", "ip", "nat", "post", "{", "type", "nat", "hook", "postrouting",
       "priority", "100", ";", "}"},
      {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan", "masquerade"},
      {"nft", "add", "table", "ip", "filter"},
      {"nft", "add", "chain", "ip", "filter", "input", "{", "type", "filter", "hook", "input",
       "priority", "0", ";", "}"},
      {"nft", "add", "rule", "ip", "filter", "input", "iifname", "wan", "ct", "state", "new",
       "drop"},
  };
  for (const auto& c : cmds) {
    if (auto err = ns.MustRun(c)) return err;
  }
  return {};
}

// Waits until the STUN server answers a binding request (it needs a moment
// to start listening).
bool STUNReady(const relay::AddrPort& server) {
  base::UniqueFD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(server.port);
  auto b = server.addr.As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  for (int attempt = 0; attempt < 100; attempt++) {
    BindingRequest req = newBindingRequest();
    ::sendto(fd.Get(), req.msg.data(), req.msg.size(), 0, reinterpret_cast<sockaddr*>(&sin),
             sizeof(sin));
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      uint8_t buf[512];
      ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), 0);
      if (n > 0 && parseBindingResponse(std::span(buf, size_t(n)))) return true;
    }
  }
  return false;
}

TEST(HolePunch, TwoHostsBehindNATFindEachOtherDirectly) {
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;

  auto mk = [](const char* label) { return Netns::Create(label); };
  auto hostA = mk("hosta"), natA = mk("nata"), pub = mk("pub"), natB = mk("natb"),
       hostB = mk("hostb");
  for (auto* ns : {&hostA, &natA, &pub, &natB, &hostB}) {
    ASSERT_TRUE(*ns) << ns->error();
  }
  ASSERT_OK(testing::Link(**hostA, "eth0", "10.0.1.2/24", **natA, "lan", "10.0.1.1/24"));
  ASSERT_OK(testing::Link(**natA, "wan", "198.51.100.1/30", **pub, "toa", "198.51.100.2/30"));
  ASSERT_OK(testing::Link(**hostB, "eth0", "10.0.2.2/24", **natB, "lan", "10.0.2.1/24"));
  ASSERT_OK(testing::Link(**natB, "wan", "198.51.100.5/30", **pub, "tob", "198.51.100.6/30"));
  ASSERT_OK((*hostA)->MustRun({"ip", "route", "add", "default", "via", "10.0.1.1"}));
  ASSERT_OK((*hostB)->MustRun({"ip", "route", "add", "default", "via", "10.0.2.1"}));
  ASSERT_OK(MakeNAT(**natA, "198.51.100.2"));
  ASSERT_OK(MakeNAT(**natB, "198.51.100.6"));
  ASSERT_OK((*pub)->MustRun({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  // Addresses hostA must never offer, and more than it may list.
  ASSERT_OK((*hostA)->MustRun({"ip", "addr", "add", "100.64.0.7/10", "dev", "eth0"}));
  for (int i = 10; i < 19; i++) {
    ASSERT_OK(
        (*hostA)->MustRun({"ip", "addr", "add", fmt::format("10.0.1.{}/24", i), "dev", "eth0"}));
  }

  char dir[] = "/tmp/zarkel-turn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto turn = (*pub)->Start({"turnserver", "-n", "--stun-only", "--listening-ip=198.51.100.2",
                             "--listening-port=3478", "--no-tls", "--no-dtls", "--no-cli",
                             "--log-file=stdout", "--simple-log",
                             std::string("--pidfile=") + dir + "/turnserver.pid"});
  ASSERT_TRUE(turn) << turn.error();
  const auto stunAddr = relay::ParseAddrPort("198.51.100.2:3478").value();
  bool ready = false;
  ASSERT_OK((*pub)->Enter([&] { ready = STUNReady(stunAddr); }));
  ASSERT_TRUE(ready) << "coturn never answered";

  const std::map<uint32_t, relay::Token> tokens = {{1, relay::Token{0xA}}, {2, relay::Token{0xB}}};
  testing::RelayServer relayServer;
  base::Error startErr;
  ASSERT_OK((*pub)->Enter([&] {
    testing::RelayServerOptions o;
    o.listen = "198.51.100.2:3479";
    o.token_of = [&tokens](uint32_t node) -> std::optional<relay::Token> {
      auto it = tokens.find(node);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    };
    startErr = relayServer.Start(o);
  }));
  ASSERT_OK(startErr);
  // The relay's acknowledgement names a wrong address, so that the public
  // address can only come from coturn.
  relayServer.SetAckAddr(relay::ParseAddrPort("192.0.2.99:9").value());

  base::FakeClock clock;
  struct Side {
    uint32_t node, peer;
    Netns* ns;
    LogLines log;
    std::unique_ptr<Bind> bind;
    std::unique_ptr<TestDevice> dev;
  };
  Side a{1, 2, hostA->get()}, b{2, 1, hostB->get()};
  for (Side* s : {&a, &b}) {
    Config cfg;
    cfg.NodeID = s->node;
    cfg.RelayAddr = relayServer.Addr();
    cfg.RelayToken = tokens.at(s->node);
    cfg.STUNServers = std::vector<std::string>{stunAddr.String()};
    cfg.Logf = s->log.Logf();
    s->bind = std::make_unique<Bind>(cfg, clock);
    ASSERT_OK(s->ns->Enter([&] { s->dev = std::make_unique<TestDevice>(*s->bind); }));
  }
  for (auto [s, want] : {std::pair{&a, "198.51.100.1:"}, std::pair{&b, "198.51.100.5:"}}) {
    auto line = s->log.WaitFor(std::string("magic: public endpoint ") + want, 10s);
    ASSERT_TRUE(line) << "no STUN answer for node " << s->node;
    EXPECT_TRUE(s->bind->PublicAddr()->String().starts_with(want));
  }

  // Each side's endpoints, as the control server would pass them on.
  for (auto [s, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::string> eps;
    ASSERT_OK(s->ns->Enter([&] { eps = s->bind->Endpoints(); }));
    ASSERT_FALSE(eps.empty());
    EXPECT_EQ(eps[0], s->bind->PublicAddr()->String());
    std::vector<relay::AddrPort> cands;
    for (const auto& e : eps) {
      EXPECT_FALSE(e.starts_with("100.64.")) << e;
      EXPECT_FALSE(e.starts_with("[fe80")) << e;
      cands.push_back(relay::ParseAddrPort(e).value());
    }
    if (s == &a) {
      EXPECT_EQ(eps.size(), 8u) << "hostA has more addresses than are listed";
    }
    other->bind->SetPeerCandidates(s->node, cands);
  }

  // Play both devices: everything sent is "authentic"; traffic goes both
  // ways every tick until each side has a direct path to the other.
  auto direct = [](Side& s) { return s.bind->PeerPath(s.peer).starts_with("direct "); };
  for (int tick = 0; tick < 10 && !(direct(a) && direct(b)); tick++) {
    clock.Advance(3s);  // a punch round on both sides
    for (Side* s : {&a, &b}) {
      Bytes pkt = ToBytes("wg:ping");
      std::span<const uint8_t> pkts[1] = {pkt};
      ASSERT_OK(s->bind->Send(pkts, std::make_shared<relay::Endpoint>(s->peer)));
    }
    for (Side* s : {&a, &b}) {
      while (auto p = s->dev->Next(300ms)) s->dev->Authenticate(*p, s->peer);
    }
  }
  EXPECT_TRUE(a.bind->PeerPath(2).starts_with("direct 198.51.100.5:")) << a.bind->PeerPath(2);
  EXPECT_TRUE(b.bind->PeerPath(1).starts_with("direct 198.51.100.1:")) << b.bind->PeerPath(1);
  EXPECT_TRUE(a.bind->RelayConnected());

  // With the relay no longer forwarding, traffic still flows.
  relayServer.SetDropData(true);
  Bytes pkt = ToBytes("wg:direct");
  std::span<const uint8_t> pkts[1] = {pkt};
  ASSERT_OK(a.bind->Send(pkts, std::make_shared<relay::Endpoint>(2)));
  std::optional<TestDevice::Packet> got;
  while ((got = b.dev->Next(2s)) && got->data != "wg:direct") {
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ep->Source());

  for (Side* s : {&a, &b}) s->dev.reset();
  relayServer.Stop();
  (void)(*turn)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarkel::magic

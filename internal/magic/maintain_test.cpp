// The maintenance task on a fake clock: which hellos, STUN requests and
// punches go out when, and what STUN answers do.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/magic/magic.h"
#include "internal/magic/testpeer.h"

namespace zarkel::magic {
namespace {

using namespace std::chrono_literals;
using relay::AddrPort;

char Kind(const Bytes& d) {
  if (relay::DecodeHello(d)) return 'H';
  if (relay::DecodePunch(d)) return 'P';
  if (isSTUN(d)) return 'S';
  return '?';
}

struct Step {
  base::Duration advance;
  std::string want;  // H hello, S STUN request, P punch, in the order sent
};

struct Scenario {
  const char* name;
  bool stun;    // one STUN server, which never answers
  bool ack;     // the relay acknowledges the first hello (public address known)
  bool direct;  // node 5 gets a fresh direct path right after the start
  std::string first;
  std::vector<Step> steps;
};

// Node 1 with `relay` as its relay and no STUN servers.
Config WithRelay(Probe& relay) {
  Config cfg;
  cfg.NodeID = 1;
  cfg.RelayAddr = relay.Addr();
  cfg.STUNServers.emplace();
  return cfg;
}

// The relay acknowledges a hello, then relays a datagram whose arrival at
// the device shows the acknowledgement was taken.
void AckHello(Probe& from, TestDevice& dev, const AddrPort& self) {
  from.SendTo(self, relay::EncodeHelloAck(AddrPort{base::ParseAddr("192.0.2.9").value(), 9}));
  Bytes marker(relay::kDataHeaderLen);
  relay::PutDataHeader(marker, relay::kDataFromRelay, 5);
  marker.push_back('m');
  from.SendTo(self, marker);
  ASSERT_TRUE(dev.Next());
}

// One socket plays the relay, the STUN server and node 5's only candidate,
// so everything the task sends arrives in the order it was sent.
TEST(Maintenance, Schedule) {
  auto every3s = [](std::vector<std::string> wants) {
    std::vector<Step> steps;
    for (auto& w : wants) steps.push_back({3s, std::move(w)});
    return steps;
  };
  const Scenario scenarios[] = {
      {"no public address: STUN on every 4th tick and every 30 s; hello on every tick while "
       "the relay is silent",
       true, false, false, "HSP",
       every3s({"HP", "HP", "HP", "SHP", "HP", "HP", "HHP", "SHP", "HP", "SHP", "HP", "SHP"})},
      {"public address known: STUN every 30 s only; hello every 20 s until the acknowledgement "
       "is 45 s old, then every tick",
       true, true, false, "HSP",
       every3s(
           {"P", "P", "P", "P", "P", "P", "HP", "P", "P", "SP", "P", "P", "P", "HP", "HP", "HP"})},
      {"no STUN servers: never a request; a fresh direct peer is not punched for 45 s", false, true,
       true, "HP", every3s({"", "", "", "", "", "", "H", "", "", "", "", "", "", "H", "HP", "HP"})},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    base::FakeClock clock;
    Probe everything("127.0.0.1");
    Config cfg = WithRelay(everything);
    if (sc.stun) cfg.STUNServers->push_back(fmt::format("localhost:{}", everything.Addr().port));
    Bind bind(cfg, clock);
    bind.SetPeerCandidates(5, {everything.Addr()});
    TestDevice dev(bind);
    AddrPort self{base::ParseAddr("127.0.0.1").value(), dev.Port()};

    auto take = [&](size_t n) {
      std::string got;
      for (size_t i = 0; i < n; i++) {
        auto d = everything.Recv();
        if (!d) break;
        got += Kind(d->data);
      }
      return got;
    };
    ASSERT_EQ(take(sc.first.size()), sc.first);
    if (sc.ack) {
      AckHello(everything, dev, self);
      ASSERT_TRUE(bind.RelayConnected());
      ASSERT_TRUE(bind.PublicAddr());
    }
    if (sc.direct) {
      bind.SourceAuthenticated({}, std::make_shared<relay::Endpoint>(5),
                               std::make_shared<relay::Endpoint>(5, everything.Addr()));
      ASSERT_EQ(bind.PeerPath(5), "direct " + everything.Addr().String());
    }
    base::Duration at{0};
    for (const auto& step : sc.steps) {
      clock.Advance(step.advance);
      at += step.advance;
      EXPECT_EQ(take(step.want.size()), step.want)
          << "at " << std::chrono::duration_cast<std::chrono::seconds>(at).count() << " s";
    }
    clock.BlockUntilWaiters(1);
    EXPECT_FALSE(everything.TryRecv()) << "nothing more than listed";
  }
}

// With no peer, no STUN wanted and the relay acknowledged, the task waits
// for its next hello and leaves the ticks out; a peer that comes must wake
// it to be punched, not wait for that hello.
TEST(Maintenance, IdleTaskWakesForANewPeer) {
  base::FakeClock clock;
  Probe everything("127.0.0.1");
  Bind bind(WithRelay(everything), clock);
  TestDevice dev(bind);
  AddrPort self{base::ParseAddr("127.0.0.1").value(), dev.Port()};
  auto first = everything.Recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(Kind(first->data), 'H');
  AckHello(everything, dev, self);
  ASSERT_TRUE(bind.RelayConnected());

  for (int i = 0; i < 3; i++) clock.Advance(3s);
  clock.BlockUntilWaiters(1);
  EXPECT_FALSE(everything.TryRecv()) << "nothing to send between hellos";
  bind.SetPeerCandidates(5, {everything.Addr()});
  clock.Advance(3s);
  auto punch = everything.Recv();
  ASSERT_TRUE(punch);
  EXPECT_EQ(Kind(punch->data), 'P');
}

// A binding success response with XOR-MAPPED-ADDRESS for an IPv4 address.
Bytes Answer(const Bytes& request, AddrPort mapped) {
  auto a = mapped.addr.As4();
  Bytes m(request.begin(), request.begin() + 20);
  m[0] = 0x01;
  m[1] = 0x01;
  m[3] = 0x0C;
  for (uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01}) m.push_back(b);
  m.push_back(uint8_t((mapped.port >> 8) ^ 0x21));
  m.push_back(uint8_t((mapped.port & 0xff) ^ 0x12));
  for (size_t i = 0; i < 4; i++) m.push_back(a[i] ^ kSTUNCookie[i]);
  return m;
}

TEST(Maintenance, STUNAnswers) {
  base::FakeClock clock;
  LogLines log;
  Probe server("127.0.0.1"), other("127.0.0.3");
  Config cfg;
  cfg.NodeID = 1;
  cfg.STUNServers = std::vector<std::string>{server.Addr().String()};
  cfg.IncludeLoopback = true;
  cfg.Logf = log.Logf();
  Bind bind(cfg, clock);
  // The server and the other socket double as peers, so that a datagram of
  // theirs that reaches the device marks the end of what they sent before.
  bind.SetPeerCandidates(5, {server.Addr()});
  bind.SetPeerCandidates(6, {other.Addr()});
  TestDevice dev(bind);
  AddrPort self{base::ParseAddr("127.0.0.1").value(), dev.Port()};
  auto mark = [&](Probe& from) {
    from.SendTo(self, "marker");
    auto got = dev.Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->data, "marker");
  };
  const AddrPort first{base::ParseAddr("192.0.2.1").value(), 32853};
  const AddrPort second{base::ParseAddr("198.51.100.1").value(), 1};

  auto request = server.Recv();  // the first round's, before its punch
  ASSERT_TRUE(request);
  ASSERT_EQ(Kind(request->data), 'S');

  server.SendTo(self, Answer(request->data, first));
  mark(server);
  EXPECT_EQ(bind.PublicAddr(), first);
  EXPECT_TRUE(log.Has("magic: public endpoint 192.0.2.1:32853"));

  Bytes unknown = request->data;
  unknown[19] ^= 1;
  server.SendTo(self, Answer(request->data, second));  // answered already
  server.SendTo(self, Answer(unknown, second));        // never asked
  mark(server);
  EXPECT_EQ(bind.PublicAddr(), first);

  clock.Advance(30s);  // the next round
  std::optional<Probe::Datagram> next;
  while ((next = server.Recv()) && Kind(next->data) != 'S') {
  }
  ASSERT_TRUE(next);
  other.SendTo(self, Answer(next->data, second));  // not from a STUN server
  mark(other);
  EXPECT_EQ(bind.PublicAddr(), first);
  server.SendTo(self, Answer(next->data, second));
  mark(server);
  EXPECT_EQ(bind.PublicAddr(), second);
  EXPECT_TRUE(log.Has("magic: public endpoint 198.51.100.1:1"));

  auto endpoints = bind.Endpoints();
  ASSERT_GE(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0], "198.51.100.1:1");
  EXPECT_EQ(endpoints[1], fmt::format("127.0.0.1:{}", dev.Port()));
}

}  // namespace
}  // namespace zarkel::magic

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "internal/magic/magic.h"
#include "internal/magic/socket.h"
#include "internal/magic/stun.h"
#include "internal/magic/testpeer.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::magic {
namespace {

using namespace std::chrono_literals;
using relay::AddrPort;

constexpr uint32_t kSelf = 1;

Bytes Framed(uint8_t type, uint32_t node, std::string_view payload) {
  Bytes m(relay::kDataHeaderLen);
  relay::PutDataHeader(m, type, node);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes Punch(uint32_t node) {
  auto p = relay::EncodePunch(node);
  return Bytes(p.begin(), p.end());
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A bind whose relay is a plain socket the test controls, on a fake clock.
struct FakeRelayFixture : ::testing::Test {
  base::FakeClock clock;
  Probe fakeRelay{"127.0.0.1"};
  LogLines log;
  std::unique_ptr<Bind> bind;

  void SetUp() override {
    Config cfg;
    cfg.NodeID = kSelf;
    cfg.RelayAddr = fakeRelay.Addr();
    cfg.STUNServers.emplace();
    cfg.Logf = log.Logf();
    bind = std::make_unique<Bind>(cfg, clock);
  }

  AddrPort Self(const TestDevice& dev) {
    return {base::ParseAddr("127.0.0.1").value(), dev.Port()};
  }
  // Waits until the maintenance task has sent its first punches and is
  // parked on the clock, so that only the test's actions send from here on.
  void Settle(TestDevice&) {
    clock.BlockUntilWaiters(1);
    (void)fakeRelay.Recv();  // the hello Open sends
  }
};

TEST_F(FakeRelayFixture, ReceiveClassification) {
  Probe p5("127.0.0.2"), p5NewPort("127.0.0.2"), shared("127.0.0.4"), p6("127.0.0.4"),
      stranger("127.0.0.9");
  Probe p5b("127.0.0.4");
  TestDevice dev(*bind);
  Settle(dev);
  bind->SetPeerCandidates(5, {p5.Addr(), p5b.Addr()});
  bind->SetPeerCandidates(6, {p6.Addr()});
  AddrPort self = Self(dev);

  // Every dropped datagram is followed by a marker from node 5; the marker
  // must be the next thing delivered.
  auto expectDroppedThenMarker = [&](const char* what) {
    p5.SendTo(self, "marker");
    auto got = dev.Next();
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->data, "marker") << what;
  };

  stranger.SendTo(self, "from nowhere");
  expectDroppedThenMarker("unknown address");
  shared.SendTo(self, "ambiguous");
  expectDroppedThenMarker("IP listed by nodes 5 and 6, port of neither");
  p5.SendTo(self, Bytes{0xBB, 0x02, 0, 0, 0, 5});
  expectDroppedThenMarker("malformed punch");
  p5.SendTo(self, newBindingRequest().msg);
  expectDroppedThenMarker("STUN from a source that is no STUN server");
  stranger.SendTo(self, Bytes(relay::EncodeHelloAck(stranger.Addr())));
  expectDroppedThenMarker("acknowledgement not from the relay");
  EXPECT_FALSE(bind->PublicAddr());

  p5NewPort.SendTo(self, "new port");
  auto got = dev.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "new port");
  EXPECT_EQ(got->ep->DstToString(), "node:5");
  EXPECT_EQ(got->ep->Source(), p5NewPort.Addr());

  // From the relay: acknowledgements, relayed data, and junk.
  fakeRelay.SendTo(self,
                   relay::EncodeHelloAck(AddrPort{base::ParseAddr("203.0.113.5").value(), 50000}));
  fakeRelay.SendTo(self,
                   relay::EncodeHelloAck(AddrPort{base::ParseAddr("203.0.113.6").value(), 1}));
  fakeRelay.SendTo(self, Framed(relay::kDataFromRelay, 9, ""));  // 5 bytes: nothing inside
  fakeRelay.SendTo(self, Framed(relay::kDataToRelay, 9, "wrong way"));
  fakeRelay.SendTo(self, Bytes{0xBB, 0x01, 0, 0, 0, 5});
  fakeRelay.SendTo(self, Framed(relay::kDataFromRelay, 9, "via relay"));
  got = dev.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "via relay");
  EXPECT_EQ(got->ep->DstToString(), "node:9");
  EXPECT_FALSE(got->ep->Source());
  EXPECT_EQ(bind->PeerPath(9), "unknown");
  EXPECT_EQ(bind->PublicAddr()->String(), "203.0.113.5:50000") << "the first acknowledgement wins";
  EXPECT_TRUE(bind->RelayConnected());

  fakeRelay.SendTo(self, Framed(relay::kDataFromRelay, 5, "relayed from 5"));
  got = dev.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "relayed from 5");
  EXPECT_EQ(bind->PeerPath(5), "relay");
  clock.Advance(45s);
  EXPECT_EQ(bind->PeerPath(5), "searching");
  EXPECT_FALSE(bind->RelayConnected());
  EXPECT_EQ(bind->PeerPath(77), "unknown");
}

// One receive call takes every datagram already queued: the bind's own
// (punches, strangers) are taken out, relayed ones lose their framing, and
// the rest keep their order in the first places of the batch.
TEST_F(FakeRelayFixture, ReceiveTakesWhatIsQueuedAsABatch) {
  Probe p5("127.0.0.2"), stranger("127.0.0.9");
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  bind->SetPeerCandidates(5, {p5.Addr()});
  AddrPort self{base::ParseAddr("127.0.0.1").value(), opened->port};
  stranger.SendTo(self, "from nowhere");
  p5.SendTo(self, "one");
  fakeRelay.SendTo(self, Framed(relay::kDataFromRelay, 9, "two, relayed"));
  stranger.SendTo(self, "from nowhere again");
  p5.SendTo(self, Punch(5));
  p5.SendTo(self, "three");

  std::vector<std::vector<uint8_t>> bufs(Bind::kBatchSize, std::vector<uint8_t>(2048, 'x'));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(Bind::kBatchSize);
  std::vector<wg::EndpointPtr> eps(Bind::kBatchSize);
  std::vector<std::pair<std::string, std::string>> got;  // data, endpoint
  while (got.size() < 3) {
    auto n = opened->receivers.at(0)(spans, sizes, eps);
    ASSERT_TRUE(n) << n.error();
    for (size_t i = 0; i < *n; i++) {
      got.emplace_back(std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]),
                       eps[i]->DstToString());
    }
  }
  EXPECT_THAT(got, ::testing::ElementsAre(::testing::Pair("one", "node:5"),
                                          ::testing::Pair("two, relayed", "node:9"),
                                          ::testing::Pair("three", "node:5")));
  EXPECT_FALSE(bind->Close());
}

// Runs from one sender may arrive as one coalesced buffer (UDP GRO): split
// back, each datagram takes its own way, a peer's straight to the device in
// order, relayed ones unframed, STUN answers from strangers nowhere.
TEST_F(FakeRelayFixture, CoalescedRunsAreSplitBeforeTheirWaysPart) {
  Probe p5("127.0.0.2");
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  bind->SetPeerCandidates(5, {p5.Addr()});
  AddrPort self{base::ParseAddr("127.0.0.1").value(), opened->port};
  auto run = [](std::initializer_list<std::pair<char, size_t>> parts) {
    std::vector<std::string> out;
    for (auto [c, n] : parts) out.emplace_back(n, c);
    return out;
  };
  auto joined = [](const std::vector<std::string>& parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  auto first = run({{'a', 60}, {'b', 60}, {'c', 60}, {'d', 25}});
  auto second = run({{'e', 30}, {'f', 30}});
  p5.SendSegmented(self, joined(first), 60);
  auto response = Framed(relay::kDataFromRelay, 9, std::string(50, 'r'));
  Bytes relayed2 = response;
  relayed2.insert(relayed2.end(), response.begin(), response.end());
  relayed2[relay::kDataHeaderLen + 49] = 's';  // the first frame's last byte
  fakeRelay.SendSegmented(self, relayed2, static_cast<uint16_t>(response.size()));
  auto stun = newBindingRequest();
  p5.SendTo(self, stun.msg);
  p5.SendSegmented(self, joined(second), 30);
  p5.SendTo(self, "end");

  std::vector<std::pair<std::string, std::string>> want;  // data, endpoint
  for (const auto& p : first) want.emplace_back(p, "node:5");
  want.emplace_back(std::string(49, 'r') + "s", "node:9");
  want.emplace_back(std::string(50, 'r'), "node:9");
  for (const auto& p : second) want.emplace_back(p, "node:5");
  want.emplace_back("end", "node:5");

  std::vector<std::vector<uint8_t>> bufs(Bind::kBatchSize, std::vector<uint8_t>(2048, 'x'));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(Bind::kBatchSize);
  std::vector<wg::EndpointPtr> eps(Bind::kBatchSize);
  std::vector<std::pair<std::string, std::string>> got;
  // Three at a time: a coalesced buffer is also handed out across calls.
  while (got.empty() || got.back().first != "end") {
    auto n = opened->receivers.at(0)(std::span(spans).first(3), sizes, eps);
    ASSERT_TRUE(n) << n.error();
    for (size_t i = 0; i < *n; i++) {
      got.emplace_back(std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]),
                       eps[i]->DstToString());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(bind->Close());
}

// A batch for one address leaves as the datagrams it holds, in order, also
// where the kernel takes runs of equal size as one segmented send: a
// shorter packet ends a run, a longer one starts the next.
TEST(MeshSocket, BatchedSendArrivesAsTheDatagrams) {
  auto sock = UDPSocket::Listen(0, 1 << 20);
  ASSERT_TRUE(sock) << sock.error();
  Probe peer("127.0.0.2");
  std::vector<std::string> sent;
  for (int i = 0; i < 66; i++) sent.emplace_back(1200, static_cast<char>('A' + i % 50));
  sent.emplace_back(300, 'z');
  sent.emplace_back(1200, 'y');
  sent.emplace_back(1200, 'x');
  std::vector<std::span<const uint8_t>> packets;
  for (const auto& s : sent) {
    packets.emplace_back(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  ASSERT_FALSE((*sock)->SendBatch(packets, peer.Addr()));
  for (size_t i = 0; i < sent.size(); i++) {
    auto d = peer.Recv();
    ASSERT_TRUE(d) << "datagram " << i;
    EXPECT_EQ(Text(d->data), sent[i]) << "datagram " << i;
    EXPECT_EQ(d->from.port, (*sock)->LocalPort());
  }
  EXPECT_FALSE(peer.TryRecv());
}

// A receiver pre-empted during a burst loses what its buffer cannot hold:
// the service (privileged) gets the buffer it asks for even beyond the
// system's maximum.
TEST(MeshSocket, BuffersBeyondTheSystemMaximum) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs privileges";
  // The plain option is capped at the maximum (which the kernel doubles).
  int max = 0;
  for (const char* name : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
    std::ifstream f(name);
    int v = 0;
    ASSERT_TRUE(f >> v) << name;
    max = std::max(max, v);
  }
  auto sock = UDPSocket::Listen(0, 2 * max);
  ASSERT_TRUE(sock) << sock.error();
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int got = 0;
    socklen_t len = sizeof got;
    ASSERT_FALSE((*sock)->WithFD([&](int fd) -> base::Error {
      if (::getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0) return {};
      return base::Errno("getsockopt", "", errno);
    }));
    EXPECT_GT(got, 2 * max) << (opt == SO_RCVBUF ? "receive" : "send");
  }
}

TEST_F(FakeRelayFixture, DirectOnlyAfterTheDeviceAuthenticates) {
  Probe c1("127.0.0.2"), c2("127.0.0.3");
  TestDevice dev(*bind);
  Settle(dev);
  bind->SetPeerCandidates(5, {c1.Addr(), c2.Addr()});
  bind->SetPeerCandidates(6, {});
  auto node5 = *bind->ParseEndpoint("node:5");
  auto send = [&](std::string_view text) {
    Bytes b = ToBytes(text);
    std::span<const uint8_t> pkts[1] = {b};
    return bind->Send(pkts, node5);
  };
  auto expectSprayed = [&](std::string_view text, const char* when) {
    ASSERT_FALSE(send(text)) << when;
    for (Probe* p : {&c1, &c2}) {
      auto d = p->Recv(true);
      ASSERT_TRUE(d) << when;
      EXPECT_EQ(Text(d->data), text) << when;
    }
    auto r = fakeRelay.Recv(true);
    ASSERT_TRUE(r) << when;
    EXPECT_EQ(r->data, Framed(relay::kDataToRelay, 5, text)) << when;
  };

  expectSprayed("one", "before any direct traffic");

  // Unauthenticated traffic from a candidate is delivered, and changes nothing.
  c1.SendTo(Self(dev), "forged");
  auto forged = dev.Next();
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->ep->Source(), c1.Addr());
  EXPECT_EQ(bind->PeerPath(5), "searching");
  expectSprayed("two", "after an unauthenticated datagram");

  // Authenticated, but the device's peer is another node; or relayed.
  EXPECT_FALSE(dev.Authenticate(*forged, 6));
  EXPECT_FALSE(bind->SourceAuthenticated({}, nullptr, forged->ep));
  EXPECT_FALSE(bind->SourceAuthenticated({}, node5, std::make_shared<relay::Endpoint>(5)));
  EXPECT_EQ(bind->PeerPath(5), "searching");
  EXPECT_EQ(bind->PeerPath(6), "searching");

  EXPECT_FALSE(dev.Authenticate(*forged, 5)) << "the mesh bind never lets the device roam";
  std::string direct = "direct " + c1.Addr().String();
  EXPECT_EQ(bind->PeerPath(5), direct);
  EXPECT_TRUE(log.Has("magic: node 5 direct via " + c1.Addr().String()));
  ASSERT_FALSE(send("three"));
  auto d = c1.Recv(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(d->data), "three");
  EXPECT_FALSE(c2.TryRecv(true));
  EXPECT_FALSE(fakeRelay.TryRecv(true));

  clock.Advance(44s);
  EXPECT_EQ(bind->PeerPath(5), direct);
  clock.Advance(1s);
  EXPECT_EQ(bind->PeerPath(5), "searching");
  // The old direct address is a candidate too, so it gets the packet twice.
  expectSprayed("four", "45 s after the last direct arrival");
  d = c1.Recv(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(Text(d->data), "four");
}

TEST_F(FakeRelayFixture, PunchesOnlyAddAddressesToTry) {
  Probe candidate("127.0.0.2"), neighbour("127.0.0.2"), stranger("127.0.0.9");
  TestDevice dev(*bind);
  Settle(dev);
  bind->SetPeerCandidates(5, {candidate.Addr()});
  AddrPort self = Self(dev);
  auto marker = [&](const char* what) {
    candidate.SendTo(self, "marker");
    auto got = dev.Next();
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->data, "marker") << what;
  };
  Bytes punchFrom5 = Punch(5);
  Bytes myPunch = Punch(kSelf);

  // A punch naming node 5 from its candidate IP but another port (anyone
  // behind the same NAT could send it): answered, tried, not trusted.
  neighbour.SendTo(self, punchFrom5);
  auto answer = neighbour.Recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, myPunch);
  EXPECT_TRUE(log.Has("magic: node 5 punched through from " + neighbour.Addr().String()));
  EXPECT_EQ(bind->PeerPath(5), "searching");

  neighbour.SendTo(self, punchFrom5);  // within 1 s: no second answer
  stranger.SendTo(self, punchFrom5);   // IP none of node 5's candidates
  stranger.SendTo(self, relay::EncodePunch(77));
  candidate.SendTo(self, relay::EncodePunch(77));  // not a peer
  marker("punches");
  EXPECT_FALSE(stranger.TryRecv());
  EXPECT_FALSE(candidate.TryRecv());

  auto node5 = *bind->ParseEndpoint("node:5");
  Bytes pkt = ToBytes("data");
  std::span<const uint8_t> pkts[1] = {pkt};
  ASSERT_FALSE(bind->Send(pkts, node5));
  for (Probe* p : {&candidate, &neighbour}) {
    auto d = p->Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(Text(d->data), "data") << "no second punch answer comes first";
  }
  ASSERT_TRUE(fakeRelay.Recv(true));

  clock.Advance(1100ms);
  neighbour.SendTo(self, punchFrom5);
  answer = neighbour.Recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, myPunch) << "answered again after a second";

  // The device authenticates what comes from the punched address: now it
  // is the path.
  neighbour.SendTo(self, "handshake");
  auto got = dev.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ep->Source(), neighbour.Addr());
  dev.Authenticate(*got, 5);
  EXPECT_EQ(bind->PeerPath(5), "direct " + neighbour.Addr().String());
}

TEST_F(FakeRelayFixture, SendTargets) {
  Probe a("127.0.0.2"), b("127.0.0.4");
  TestDevice dev(*bind);
  Settle(dev);
  AddrPort mappedA{base::Addr::V6(a.Addr().addr.As16()), a.Addr().port};
  bind->SetPeerCandidates(
      5, {a.Addr(), a.Addr(), AddrPort{b.Addr().addr, 0}, mappedA, b.Addr(), AddrPort{}});
  Bytes pkt = ToBytes("x");
  std::span<const uint8_t> pkts[1] = {pkt};
  ASSERT_FALSE(bind->Send(pkts, *bind->ParseEndpoint("node:5")));
  for (Probe* p : {&a, &b}) {
    ASSERT_TRUE(p->Recv(true));
    EXPECT_FALSE(p->TryRecv(true)) << "repeats are left out";
  }
  ASSERT_TRUE(fakeRelay.Recv(true));

  // Not a peer: through the relay only. Too big for the relay: not relayed.
  ASSERT_FALSE(bind->Send(pkts, *bind->ParseEndpoint("node:9")));
  auto r = fakeRelay.Recv(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, Framed(relay::kDataToRelay, 9, "x"));
  Bytes huge(65531, 0xAB);
  std::span<const uint8_t> hugePkts[1] = {huge};
  EXPECT_FALSE(bind->Send(hugePkts, *bind->ParseEndpoint("node:5")));
  EXPECT_FALSE(bind->Send(pkts, *bind->ParseEndpoint("node:9")));
  r = fakeRelay.Recv(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 6u) << "the 65,531-byte packet was not relayed";

  bind->RemovePeer(5);
  EXPECT_EQ(bind->PeerPath(5), "unknown");
  ASSERT_FALSE(bind->Send(pkts, *bind->ParseEndpoint("node:5")));
  ASSERT_TRUE(fakeRelay.Recv(true));
  EXPECT_FALSE(a.TryRecv(true));

  struct Foreign : wg::Endpoint {
    std::string DstToString() const override { return "192.0.2.1:1"; }
    std::string DstToBytes() const override { return ""; }
  };
  EXPECT_EQ(bind->Send(pkts, std::make_shared<Foreign>()).Message(),
            "endpoint type does not correspond with bind type");
}

TEST(BindLifecycle, OpenCloseAndReopen) {
  base::FakeClock clock;
  Config cfg;
  cfg.NodeID = kSelf;
  cfg.STUNServers.emplace();
  cfg.IncludeLoopback = true;
  Bind bind(cfg, clock);
  EXPECT_TRUE(bind.Endpoints().empty());
  EXPECT_FALSE(bind.BindToInterface(1)) << "closed: nothing to pin";
  EXPECT_FALSE(bind.RelayConnected());
  Bytes pkt = ToBytes("x");
  std::span<const uint8_t> pkts[1] = {pkt};
  auto node5 = *bind.ParseEndpoint("node:5");
  EXPECT_TRUE(base::Is(bind.Send(pkts, node5), wg::ErrBindClosed));

  uint16_t port;
  {
    TestDevice dev(bind);
    port = dev.Port();
    auto again = bind.Open(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "bind is already open");
    EXPECT_FALSE(bind.Send(pkts, node5)) << "no peer, no relay: nowhere, and no error";
    EXPECT_THAT(bind.Endpoints(), ::testing::Contains(fmt::format("127.0.0.1:{}", port)));
    EXPECT_FALSE(bind.BindToInterface(0));
    EXPECT_FALSE(bind.Close());
    EXPECT_TRUE(base::Is(dev.Finished(), wg::ErrBindClosed));
    EXPECT_FALSE(bind.Close()) << "closing twice";
    EXPECT_TRUE(base::Is(bind.Send(pkts, node5), wg::ErrBindClosed));
  }
  // The port is free again at once, and the endpoints keep it meanwhile.
  EXPECT_THAT(bind.Endpoints(), ::testing::Contains(fmt::format("127.0.0.1:{}", port)));
  TestDevice dev(bind, port);
  EXPECT_EQ(dev.Port(), port);
}

TEST(BindLifecycle, CloseDoesNotWaitForAStuckSTUNLookup) {
  auto [entered, enter] = base::WithCancel(base::Context());
  auto [released, release] = base::WithCancel(base::Context());
  Config cfg;
  cfg.NodeID = kSelf;
  cfg.STUNServers = std::vector<std::string>{"stun.invalid:3478"};
  cfg.ResolveSTUN = [enter, released](const std::vector<std::string>&) {
    enter();
    released.Wait();
    return std::vector<AddrPort>{};
  };
  base::FakeClock clock;
  Bind bind(cfg, clock);
  ASSERT_TRUE(bind.Open(0));
  entered.Wait();
  EXPECT_FALSE(bind.Close());
  release();
}

TEST(BindLifecycle, PinToLoopbackStillReachesLoopback) {
  base::FakeClock clock;
  Config cfg;
  cfg.STUNServers.emplace();
  Bind bind(cfg, clock);
  Probe peer("127.0.0.2");
  TestDevice dev(bind);
  bind.SetPeerCandidates(5, {peer.Addr()});
  if (auto err = bind.BindToInterface(1)) {
    GTEST_SKIP() << "pinning needs privileges here: " << err;
  }
  peer.SendTo({base::ParseAddr("127.0.0.1").value(), dev.Port()}, "through lo");
  auto got = dev.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "through lo");
  EXPECT_FALSE(bind.BindToInterface(0));
}

// Two binds and the test relay: relayed while the direct path is blocked,
// direct once authenticated traffic arrives, and still direct when the
// relay stops forwarding.
TEST(BindRelay, FallbackThenDirect) {
  base::FakeClock clock;
  std::map<uint32_t, relay::Token> tokens = {{1, relay::Token{1}}, {2, relay::Token{2}}};
  testing::RelayServer server;
  testing::RelayServerOptions ropts;
  ropts.token_of = [&](uint32_t node) -> std::optional<relay::Token> {
    auto it = tokens.find(node);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_FALSE(server.Start(ropts));

  auto makeBind = [&](uint32_t node, relay::Token token) {
    Config cfg;
    cfg.NodeID = node;
    cfg.RelayAddr = server.Addr();
    cfg.RelayToken = token;
    cfg.STUNServers.emplace();
    return std::make_unique<Bind>(cfg, clock);
  };
  auto a = makeBind(1, tokens[1]), b = makeBind(2, tokens[2]), intruder = makeBind(3, {});
  TestDevice devA(*a), devB(*b), devC(*intruder);
  Probe blackhole("127.0.0.7");  // where the "public" addresses lead: nowhere useful
  a->SetPeerCandidates(2, {blackhole.Addr()});
  b->SetPeerCandidates(1, {blackhole.Addr()});

  auto send = [](Bind& from, uint32_t to, std::string_view text) {
    Bytes pkt = ToBytes(text);
    std::span<const uint8_t> pkts[1] = {pkt};
    return from.Send(pkts, std::make_shared<relay::Endpoint>(to));
  };
  // Plays both devices: whatever carries the "wg:" mark authenticates.
  auto deliver = [](TestDevice& dev, uint32_t from) {
    auto p = dev.Next();
    if (p && p->data.starts_with("wg:")) dev.Authenticate(*p, from);
    return p;
  };

  ASSERT_FALSE(send(*a, 2, "wg:hello b"));
  auto got = deliver(devB, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "wg:hello b");
  EXPECT_FALSE(got->ep->Source()) << "came through the relay";
  EXPECT_EQ(b->PeerPath(1), "relay");
  ASSERT_FALSE(send(*b, 1, "wg:hello a"));
  ASSERT_TRUE(deliver(devA, 2));
  EXPECT_EQ(a->PeerPath(2), "relay");
  EXPECT_TRUE(a->RelayConnected());
  // The intruder's hello reached the relay before any data did.
  EXPECT_EQ(server.Hellos(), 2u) << "a hello with the wrong token is refused";
  EXPECT_EQ(server.AddrOf(3), std::nullopt);
  EXPECT_FALSE(intruder->RelayConnected());

  // The real addresses become known: the next packet goes both ways at
  // once, and the direct copy moves the path.
  AddrPort addrA{base::ParseAddr("127.0.0.1").value(), devA.Port()};
  AddrPort addrB{base::ParseAddr("127.0.0.1").value(), devB.Port()};
  a->SetPeerCandidates(2, {blackhole.Addr(), addrB});
  b->SetPeerCandidates(1, {blackhole.Addr(), addrA});
  // Anyone on A's IP can reach B, but what fails authentication moves
  // nothing.
  Probe forger("127.0.0.1");
  forger.SendTo(addrB, "forged");
  got = deliver(devB, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ep->Source(), forger.Addr());
  EXPECT_EQ(b->PeerPath(1), "relay");

  ASSERT_FALSE(send(*a, 2, "wg:both ways"));
  std::vector<bool> direct;
  for (int i = 0; i < 2; i++) {
    auto p = deliver(devB, 1);
    ASSERT_TRUE(p);
    direct.push_back(p->ep->Source().has_value());
  }
  EXPECT_THAT(direct, ::testing::UnorderedElementsAre(true, false));
  EXPECT_EQ(b->PeerPath(1), "direct " + addrA.String());

  server.SetDropData(true);
  ASSERT_FALSE(send(*b, 1, "wg:direct reply"));
  got = deliver(devA, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ep->Source(), addrB);
  EXPECT_EQ(a->PeerPath(2), "direct " + addrB.String());
  ASSERT_FALSE(send(*a, 2, "wg:direct again"));
  got = deliver(devB, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "wg:direct again");
}

}  // namespace
}  // namespace zarkel::magic

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/netstack/lwip_core.h"
#include "internal/netstack/netstack.h"
#include "internal/netstack/packet.h"
#include "internal/netstack/selftest.h"

namespace zarkel::netstack {
namespace {

using namespace std::chrono_literals;

base::Addr A(std::string_view s) { return *base::ParseAddr(s); }

std::shared_ptr<Stack> MustNew(Options o) {
  auto s = Stack::New(std::move(o));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

Options Plain(std::string_view addr) {
  Options o;
  o.addresses = {A(addr)};
  return o;
}

// Unwires two stacks when it goes, before the test lets go of them: a
// stack must not be destroyed inside the other's output, where the
// callback's reference can be the last one and the core lock is held.
class Wiring {
 public:
  Wiring(std::shared_ptr<Stack> a, std::shared_ptr<Stack> b) : a_(std::move(a)), b_(std::move(b)) {}
  ~Wiring() {
    a_->SetOutput({});
    b_->SetOutput({});
  }
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

 private:
  std::shared_ptr<Stack> a_, b_;
};

// Two stacks whose packet sides are wired to each other while the result
// lives.
[[nodiscard]] Wiring Wire(const std::shared_ptr<Stack>& a, const std::shared_ptr<Stack>& b) {
  std::weak_ptr<Stack> wa = a, wb = b;
  a->SetOutput([wb](std::span<const uint8_t> p) {
    if (auto s = wb.lock()) s->Inject(p);
  });
  b->SetOutput([wa](std::span<const uint8_t> p) {
    if (auto s = wa.lock()) s->Inject(p);
  });
  return {a, b};
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Writes all of data, then closes the writing direction.
void Send(int fd, const std::vector<uint8_t>& data) {
  ASSERT_EQ(
      base::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
      0);
  ::shutdown(fd, SHUT_WR);
}

// Everything until end of file (or an error).
std::vector<uint8_t> ReadAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Both directions at once; each side checks what it got.
void Exchange(int x, int y, size_t n) {
  auto dx = Pattern(n, 1), dy = Pattern(n, 2);
  std::vector<uint8_t> gx, gy;
  std::jthread t1([&] { Send(x, dx); });
  std::jthread t2([&] { Send(y, dy); });
  std::jthread t3([&] { gy = ReadAll(y); });
  gx = ReadAll(x);
  t3.join();
  EXPECT_EQ(gx.size(), n);
  EXPECT_EQ(gy.size(), n);
  EXPECT_TRUE(gx == dy) << "y to x corrupted";
  EXPECT_TRUE(gy == dx) << "x to y corrupted";
}

struct Connected {
  base::UniqueFD client, server;
};

Connected Connect(Stack& server, Stack& client, std::string_view listen, std::string_view dial) {
  auto l = server.ListenTCP(listen);
  EXPECT_TRUE(l) << l.error();
  if (!l) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto c = client.DialTCP(ctx, dial);
  EXPECT_TRUE(c) << c.error();
  auto s = (*l)->Accept();
  EXPECT_TRUE(s) << s.error();
  if (!c || !s) return {};
  return {std::move(*c), base::UniqueFD(*s)};
}

// Whether fd reaches end of file or an error within the deadline.
bool SeesEnd(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return true;
  }
}

// lwIP's timers sleep while no connection needs them. A connection whose
// first SYN is lost needs them to send it again: the connection must wake
// them. (First in the file, so that the process has had no connection yet
// and the timers start asleep.)
TEST(Stack, LostSynIsSentAgainByTheTimers) {
  auto server = MustNew(Plain("10.0.0.1"));
  auto client = MustNew(Plain("10.0.0.2"));
  std::weak_ptr<Stack> ws = server, wc = client;
  auto sent = std::make_shared<std::atomic<int>>(0);
  client->SetOutput([ws, sent](std::span<const uint8_t> p) {
    if (sent->fetch_add(1) == 0) return;  // the first SYN
    if (auto s = ws.lock()) s->Inject(p);
  });
  server->SetOutput([wc](std::span<const uint8_t> p) {
    if (auto s = wc.lock()) s->Inject(p);
  });
  Wiring wired(server, client);
  auto l = server->ListenTCP("10.0.0.1:8080");
  ASSERT_TRUE(l) << l.error();
  // lwIP sends a SYN again after 3 s; the idle timers' own round is minutes.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto c = client->DialTCP(ctx, "10.0.0.1:8080");
  ASSERT_TRUE(c) << c.error();
  auto a = (*l)->Accept();
  ASSERT_TRUE(a) << a.error();
  base::UniqueFD accepted(*a);
  EXPECT_GE(sent->load(), 2);
  Exchange(c->Get(), accepted.Get(), 100000);
}

TEST(Stack, StreamBothWaysBetweenTwoStacks) {
  auto a = MustNew(Plain("10.0.0.1"));
  auto b = MustNew(Plain("10.0.0.2"));
  auto wired = Wire(a, b);
  auto c = Connect(*a, *b, "10.0.0.1:8080", "10.0.0.1:8080");
  ASSERT_TRUE(c.client && c.server);
  Exchange(c.client.Get(), c.server.Get(), 8 << 20);
}

// A service asks an accepted connection who is calling: the answer is the
// caller's address on the network, though the descriptor is a local socket.
TEST(Stack, AcceptedConnectionNamesTheCaller) {
  auto a = MustNew(Plain("10.0.0.1"));
  auto b = MustNew(Plain("10.0.0.2"));
  auto wired = Wire(a, b);
  auto c = Connect(*a, *b, "10.0.0.1:8100", "10.0.0.1:8100");
  ASSERT_TRUE(c.client && c.server);
  auto caller = base::ParseAddrPort(base::RemoteAddr(c.server.Get()));
  ASSERT_TRUE(caller) << "\"" << base::RemoteAddr(c.server.Get()) << "\"";
  EXPECT_EQ(caller->addr, A("10.0.0.2"));
  EXPECT_NE(caller->port, 0);
  EXPECT_NE(caller->port, 8100);
  // The dialing side's socket is no accepted connection.
  EXPECT_EQ(base::RemoteAddr(c.client.Get()), "");
}

// A dial that asks for a privileged source port gets a free one of
// 512-1023, and any port once none is free; a plain dial gets an ordinary
// one.
TEST(Stack, DialFromAPrivilegedPort) {
  auto a = MustNew(Plain("10.0.0.1"));
  auto b = MustNew(Plain("10.0.0.2"));
  auto wired = Wire(a, b);
  auto l = a->ListenTCP("10.0.0.1:8300");
  ASSERT_TRUE(l) << l.error();
  // Every privileged port of b but 700 is taken.
  std::vector<std::unique_ptr<base::Listener>> taken;
  for (int port = 512; port < 1024; port++) {
    if (port == 700) continue;
    auto t = b->ListenTCP("10.0.0.2:" + std::to_string(port));
    ASSERT_TRUE(t) << port << ": " << t.error();
    taken.push_back(std::move(*t));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto caller_port = [&](SourcePort from) -> std::pair<base::UniqueFD, int> {
    auto c = b->DialTCP(ctx, "10.0.0.1:8300", from);
    EXPECT_TRUE(c) << c.error();
    auto s = (*l)->Accept();
    EXPECT_TRUE(s) << s.error();
    if (!c || !s) return {base::UniqueFD(), -1};
    base::UniqueFD server(*s);
    auto caller = base::ParseAddrPort(base::RemoteAddr(server.Get()));
    EXPECT_TRUE(caller);
    return {std::move(*c), caller ? caller->port : -1};
  };
  auto [first, first_port] = caller_port(SourcePort::kPrivileged);
  EXPECT_EQ(first_port, 700);
  // 700 is the first connection's now.
  auto [second, second_port] = caller_port(SourcePort::kPrivileged);
  EXPECT_GE(second_port, 1024);
  auto [plain, plain_port] = caller_port(SourcePort::kAny);
  EXPECT_GE(plain_port, 1024);
}

TEST(Stack, ListenerAndDialErrors) {
  auto a = MustNew(Plain("10.0.0.1"));
  auto b = MustNew(Plain("10.0.0.2"));
  auto wired = Wire(a, b);
  auto l = a->ListenTCP("10.0.0.1:7000");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Addr(), "10.0.0.1:7000");
  EXPECT_EQ(base::ErrnoOf(a->ListenTCP("10.0.0.1:7000").error()), EADDRINUSE);
  EXPECT_EQ(base::ErrnoOf(a->ListenTCP("10.0.0.9:7001").error()), EADDRNOTAVAIL);
  EXPECT_FALSE(a->ListenTCP("10.0.0.1"));  // no port
  auto any = a->ListenTCP(":0");
  ASSERT_TRUE(any);
  EXPECT_TRUE((*any)->Addr().starts_with("10.0.0.1:")) << (*any)->Addr();
  EXPECT_NE((*any)->Addr(), "10.0.0.1:0");

  // Nobody listens: the peer answers with a reset.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto refused = b->DialTCP(ctx, "10.0.0.1:7999");
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error();

  // Nobody answers at all: the context bounds the dial.
  auto lonely = MustNew(Plain("10.0.1.1"));
  auto [short_ctx, c2] = base::WithTimeout(base::Context(), 50ms);
  auto timed_out = lonely->DialTCP(short_ctx, "10.0.1.2:80");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrDeadlineExceeded)) << timed_out.error();

  // Close wakes a blocked Accept.
  std::jthread closer([&] {
    std::this_thread::yield();
    (*l)->Close();
  });
  EXPECT_TRUE(base::Is((*l)->Accept().error(), base::ErrClosed));
}

TEST(Stack, ClosingAStackAbortsOnlyItsConnections) {
  // Two pairs with the same addresses: nothing may leak from one to the other.
  auto a = MustNew(Plain("10.0.0.1"));
  auto b = MustNew(Plain("10.0.0.2"));
  auto c = MustNew(Plain("10.0.0.1"));
  auto d = MustNew(Plain("10.0.0.2"));
  auto wired_ab = Wire(a, b);
  auto wired_cd = Wire(c, d);
  auto ab = Connect(*a, *b, "10.0.0.1:80", "10.0.0.1:80");
  auto cd = Connect(*c, *d, "10.0.0.1:80", "10.0.0.1:80");
  ASSERT_TRUE(ab.client && cd.client);

  a->Close();
  a->Close();  // idempotent
  EXPECT_TRUE(SeesEnd(ab.server.Get(), 2s)) << "the closed stack's side stays open";
  EXPECT_TRUE(SeesEnd(ab.client.Get(), 2s)) << "the peer never learned of the abort";
  EXPECT_FALSE(a->ListenTCP("10.0.0.1:81"));

  Exchange(cd.client.Get(), cd.server.Get(), 256 << 10);
  auto again = Connect(*c, *d, "10.0.0.1:82", "10.0.0.1:82");
  ASSERT_TRUE(again.client && again.server);
  Exchange(again.client.Get(), again.server.Get(), 1 << 10);
}

// A promiscuous stack wired to a plain one that plays the peer device.
struct Sharing {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Flow> tcp_flows;
  std::vector<base::UniqueFD> far;  // the test's ends of the handler sockets
  std::vector<std::pair<Flow, base::UniqueFD>> udp;
  bool fail = false;
  std::shared_ptr<Stack> gateway, peer;

  explicit Sharing(int flow_ports = 0) {
    Options o = Plain("10.0.0.1");
    o.promiscuous = true;
    o.flow_ports = flow_ports;
    o.tcp = [this](const Flow& f) -> base::Result<base::UniqueFD> {
      std::lock_guard l(mu);
      tcp_flows.push_back(f);
      if (fail) return std::unexpected(base::Errno("dial tcp", "", ECONNREFUSED));
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
      far.emplace_back(sv[1]);
      cv.notify_all();
      return base::UniqueFD(sv[0]);
    };
    o.udp = [this](const Flow& f, base::UniqueFD fd) {
      std::lock_guard l(mu);
      udp.emplace_back(f, std::move(fd));
      cv.notify_all();
    };
    gateway = MustNew(std::move(o));
    peer = MustNew(Plain("10.0.0.2"));
  }
};

TEST(Promiscuous, FailedSelfTestIsTriedAgain) {
  int runs = 0;
  SetSelfTest([&] {
    return ++runs == 1 ? base::NewError("netstack: self-test: no answer") : base::Error();
  });
  Options o = Plain("10.0.0.1");
  o.promiscuous = true;
  EXPECT_FALSE(Stack::New(o));
  EXPECT_TRUE(Stack::New(o)) << "a passing failure stays for the life of the process";
  EXPECT_TRUE(Stack::New(o));
  EXPECT_EQ(runs, 2) << "a passed self-test is run again";
  SetSelfTest(nullptr);
  EXPECT_TRUE(Stack::New(o)) << "the real self-test fails";
}

TEST(Promiscuous, ConnectionToAnOutsideAddressIsBridged) {
  Sharing s;
  auto wired = Wire(s.gateway, s.peer);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto conn = s.peer->DialTCP(ctx, "198.51.100.7:80");
  ASSERT_TRUE(conn) << conn.error();
  base::UniqueFD far;
  {
    std::lock_guard l(s.mu);
    ASSERT_EQ(s.tcp_flows.size(), 1u);
    EXPECT_EQ(s.tcp_flows[0].dst.addr.String(), "198.51.100.7");
    EXPECT_EQ(s.tcp_flows[0].dst.port, 80);
    EXPECT_EQ(s.tcp_flows[0].src.addr.String(), "10.0.0.2");
    far = std::move(s.far[0]);
  }
  Exchange(conn->Get(), far.Get(), 1 << 20);
}

TEST(Promiscuous, FailingHandlerResetsThePeer) {
  Sharing s;
  s.fail = true;
  auto wired = Wire(s.gateway, s.peer);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto conn = s.peer->DialTCP(ctx, "198.51.100.7:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(base::ErrnoOf(conn.error()), ECONNREFUSED) << conn.error();
}

TEST(Promiscuous, ClosingTheGatewayEndsBridgedConnections) {
  Sharing s;
  auto wired = Wire(s.gateway, s.peer);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto conn = s.peer->DialTCP(ctx, "198.51.100.7:80");
  ASSERT_TRUE(conn) << conn.error();
  s.gateway->Close();
  EXPECT_TRUE(SeesEnd(conn->Get(), 2s));
  std::lock_guard l(s.mu);
  EXPECT_TRUE(SeesEnd(s.far[0].Get(), 2s));
}

TEST(Promiscuous, PortsOfEndedConnectionsServeNewOnes) {
  // Many more connections than ports, one after the other; the outside
  // closes first, so the gateway's side of each would wait out TIME_WAIT on
  // its port while the next ones use it. None is kept there: lwIP walks
  // that list for every segment, so each would make every later flow
  // slower.
  constexpr int kPorts = 16, kConnections = 100;
  const size_t time_waits = TimeWaitConnections();
  Sharing s(kPorts);
  auto wired = Wire(s.gateway, s.peer);
  for (int i = 0; i < kConnections; i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    auto conn = s.peer->DialTCP(ctx, "198.51.100.7:80");
    ASSERT_TRUE(conn) << "connection " << i << ": " << conn.error();
    base::UniqueFD far;
    {
      std::lock_guard l(s.mu);
      far = std::move(s.far.back());
    }
    ASSERT_EQ(base::WriteAll(far.Get(), "hi"), 0);
    far.Reset();
    EXPECT_EQ(ReadAll(conn->Get()), (std::vector<uint8_t>{'h', 'i'})) << "connection " << i;
  }
  EXPECT_LE(TimeWaitConnections(), time_waits);
}

// Packets the test injects by hand, and what the gateway sends back.
struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;

  std::function<void(std::span<const uint8_t>)> Sink() {
    return [this](std::span<const uint8_t> p) {
      std::lock_guard l(mu);
      packets.emplace_back(p.begin(), p.end());
      cv.notify_all();
    };
  }
  std::vector<std::vector<uint8_t>> WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 2s, [&] { return packets.size() >= n; });
    return packets;
  }
};

const uint32_t kPeer = htonl(0x0a000002);     // 10.0.0.2
const uint32_t kOutside = htonl(0xc6336407);  // 198.51.100.7

TEST(Promiscuous, UDPFlowBothWays) {
  Captured cap;  // outlives the stack that writes to it
  Sharing s;
  s.gateway->SetOutput(cap.Sink());
  std::vector<uint8_t> query = {'q', 'u', 'e', 'r', 'y'};
  for (auto& p : UDPPackets(kPeer, htons(5000), kOutside, htons(53), query, 1280, 1)) {
    s.gateway->Inject(p);
  }
  base::UniqueFD inside;
  {
    std::unique_lock l(s.mu);
    ASSERT_TRUE(s.cv.wait_for(l, 2s, [&] { return !s.udp.empty(); }));
    EXPECT_EQ(s.udp[0].first.dst.addr.String(), "198.51.100.7");
    EXPECT_EQ(s.udp[0].first.dst.port, 53);
    EXPECT_EQ(s.udp[0].first.src.port, 5000);
    inside = std::move(s.udp[0].second);
  }
  char buf[100];
  ASSERT_EQ(::recv(inside.Get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "query");

  // A second datagram of the same flow reuses it.
  for (auto& p : UDPPackets(kPeer, htons(5000), kOutside, htons(53), query, 1280, 2)) {
    s.gateway->Inject(p);
  }
  ASSERT_EQ(::recv(inside.Get(), buf, sizeof buf, 0), 5);

  auto answer = Pattern(2000, 3);  // larger than the MTU
  ASSERT_EQ(::send(inside.Get(), answer.data(), answer.size(), 0), 2000);
  auto got = cap.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<uint8_t> joined;
  for (auto& p : got) {
    auto v = ParseIPv4(p);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->src, kOutside);
    EXPECT_EQ(v->dst, kPeer);
    joined.insert(joined.end(), p.begin() + 20, p.end());
  }
  ASSERT_EQ(joined.size(), 2008u);
  EXPECT_EQ(joined[0] << 8 | joined[1], 53);
  EXPECT_EQ(joined[2] << 8 | joined[3], 5000);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), joined.begin() + 8));
  {
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.udp.size(), 1u);
  }

  // Closing the handler's socket ends the flow: the next datagram starts a
  // new one.
  inside.Reset();
  for (auto& p : UDPPackets(kPeer, htons(5000), kOutside, htons(53), query, 1280, 3)) {
    s.gateway->Inject(p);
  }
  std::unique_lock l(s.mu);
  EXPECT_TRUE(s.cv.wait_for(l, 2s, [&] { return s.udp.size() == 2; }));
}

TEST(Promiscuous, BadPacketsAreDroppedWithoutHarm) {
  Captured cap;  // outlives the stack that writes to it
  Sharing s;
  s.gateway->SetOutput(cap.Sink());
  auto syn = TCPSegment(kPeer, htons(4000), kOutside, htons(80), 100, 0, kTCPSyn, 65535);
  auto bad_tcp = syn;
  bad_tcp[20 + 4] ^= 1;  // sequence number: the TCP checksum fails
  auto bad_ip = syn;
  bad_ip[8] ^= 1;  // TTL: the header checksum fails
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  std::vector<std::vector<uint8_t>> junk = {{},
                                            {0x45},
                                            std::vector<uint8_t>(syn.begin(), syn.begin() + 19),
                                            bad_tcp,
                                            bad_ip,
                                            v6,
                                            Pattern(1500, 9),
                                            std::vector<uint8_t>(70000, 0x45)};
  for (auto& p : junk) s.gateway->Inject(p);

  // The stack still answers a good request, and only that one was offered.
  s.gateway->Inject(syn);
  auto got = cap.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  auto v = ParseIPv4(got[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tcp_flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(v->src, kOutside);
  EXPECT_EQ(v->src_port, htons(80));
  EXPECT_EQ(v->dst_port, htons(4000));
  std::lock_guard l(s.mu);
  EXPECT_EQ(s.tcp_flows.size(), 1u);
  EXPECT_TRUE(s.udp.empty());
}

// Runs in a process of its own: one that has never ended a thread has no
// spare thread stacks to reuse.
bool RefusesFlowsWithoutThreads() {
  SetSelfTest([] { return base::Error(); });  // the real one ends a thread
  Captured cap;
  Sharing s;
  s.gateway->SetOutput(cap.Sink());
  std::vector<uint8_t> hello = {'h', 'i'};
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  {
    // No room in the address space for another thread's stack.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20);
    ::setrlimit(RLIMIT_AS, &tight);
  }
  for (auto& p : UDPPackets(kPeer, htons(5000), kOutside, htons(53), hello, 1280, 1)) {
    s.gateway->Inject(p);
  }
  s.gateway->Inject(TCPSegment(kPeer, htons(4000), kOutside, htons(80), 100, 0, kTCPSyn, 65535));
  auto got = cap.WaitFor(1);
  ::setrlimit(RLIMIT_AS, &saved);
  auto v = got.size() == 1 ? ParseIPv4(got[0]) : std::nullopt;
  bool refused = v && (v->tcp_flags & kTCPRst) && v->dst_port == htons(4000);

  // With threads to be had again, both kinds are offered to the handlers.
  for (auto& p : UDPPackets(kPeer, htons(5000), kOutside, htons(53), hello, 1280, 2)) {
    s.gateway->Inject(p);
  }
  s.gateway->Inject(TCPSegment(kPeer, htons(4001), kOutside, htons(80), 100, 0, kTCPSyn, 65535));
  std::unique_lock l(s.mu);
  bool offered = s.cv.wait_for(l, 2s, [&] { return s.udp.size() == 1 && s.tcp_flows.size() == 1; });
  return refused && offered;
}

TEST(Promiscuous, NoThreadForAFlowRefusesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RefusesFlowsWithoutThreads() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(TUN, CarriesTheStacksPackets) {
  auto stack = MustNew(Plain("10.0.0.1"));
  auto dev = NewTUN(stack, 0);
  ASSERT_TRUE(dev);
  auto& d = **dev;
  EXPECT_EQ(d.NextEvent(), tun::Event::kUp);
  EXPECT_EQ(*d.MTU(), 1280);
  auto l = stack->ListenTCP("10.0.0.1:22");
  ASSERT_TRUE(l);

  auto syn = TCPSegment(kPeer, htons(4000), htonl(0x0a000001), htons(22), 100, 0, kTCPSyn, 65535);
  std::vector<uint8_t> wbuf(16 + syn.size());
  std::copy(syn.begin(), syn.end(), wbuf.begin() + 16);
  std::span<uint8_t> wb[] = {wbuf};
  ASSERT_EQ(*d.Write(wb, 16), 1u);

  std::vector<uint8_t> rbuf(16 + 1500);
  std::span<uint8_t> rb[] = {rbuf};
  size_t sizes[1];
  auto n = d.Read(rb, sizes, 16);
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, 1u);
  auto v = ParseIPv4(std::span(rbuf).subspan(16, sizes[0]));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tcp_flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(v->dst, kPeer);

  std::jthread closer([&] { EXPECT_FALSE(d.Close()); });
  EXPECT_TRUE(base::Is(d.Read(rb, sizes, 16).error(), tun::ErrClosed));
  closer.join();
  EXPECT_FALSE(d.Close());
  EXPECT_FALSE(d.NextEvent());
  EXPECT_TRUE(base::Is(d.Write(wb, 16).error(), tun::ErrClosed));
  EXPECT_FALSE(stack->ListenTCP("10.0.0.1:23")) << "closing the device closes its stack";
}

TEST(Stack, RefusesBadOptions) {
  Options v6 = Plain("fd00::1");
  EXPECT_FALSE(Stack::New(v6));
  Options none;
  EXPECT_FALSE(Stack::New(none));
  Options handlers = Plain("10.0.0.1");
  handlers.tcp = [](const Flow&) -> base::Result<base::UniqueFD> { return base::UniqueFD(); };
  EXPECT_FALSE(Stack::New(handlers));
}

}  // namespace
}  // namespace zarkel::netstack

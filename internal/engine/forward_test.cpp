// The sharing layer's forwarding over loopback sockets: the handlers the
// stack calls for a TCP connection request or a new UDP flow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/engine/fake_stack.h"
#include "internal/engine/shared_tun.h"
#include "internal/tun/memory.h"

namespace zarkel::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeStack;

struct Fixture {
  explicit Fixture(SharedOptions opts = {}) {
    opts.new_stack = [this](netstack::Options o) -> base::Result<std::shared_ptr<netstack::Stack>> {
      stack = std::make_shared<FakeStack>(std::move(o));
      return stack;
    };
    auto t = NewSharedTUN(std::make_shared<tun::MemoryDevice>(), *base::ParseAddr("100.64.0.1"),
                          *base::ParsePrefix("100.64.0.0/10"), 1280, {}, opts);
    EXPECT_TRUE(t) << t.error();
    share = *t;
  }

  netstack::Flow To(uint16_t port) {
    return {{*base::ParseAddr("100.64.0.2"), 40000}, {*base::ParseAddr("127.0.0.1"), port}};
  }

  // Waits until the stats satisfy pred; the flows end on their own threads.
  bool StatsReach(const std::function<bool(const ShareStats&)>& pred) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!pred(share->Stats())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // A TCP flow to a loopback server that accepted it.
  struct Open {
    base::UniqueFD side, outside;
  };
  Open OpenTCP() {
    server = *base::ListenTCP("127.0.0.1:0");
    auto side = stack->opts.tcp(To(base::SplitHostPort(server->Addr())->second));
    EXPECT_TRUE(side) << side.error();
    auto c = server->Accept();
    EXPECT_TRUE(c) << c.error();
    return {side ? std::move(*side) : base::UniqueFD(), base::UniqueFD(c ? *c : -1)};
  }

  std::shared_ptr<FakeStack> stack;
  std::shared_ptr<SharedTUN> share;
  std::unique_ptr<base::Listener> server;
};

// Reads until end of file or error, at most 5 s; returns the bytes read.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(Forward, TCPRoundTripHalfCloseAndCounters) {
  Fixture f;
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  uint16_t port = base::SplitHostPort((*ln)->Addr())->second;
  // The outside server: reads to the end, then answers and closes.
  std::thread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    base::UniqueFD conn(*c);
    std::string got = ReadAll(conn.Get());
    EXPECT_EQ(got, "request");
    EXPECT_EQ(base::WriteAll(conn.Get(), "response!"), 0);
  });
  auto side = f.stack->opts.tcp(f.To(port));
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(f.share->Stats().Flows, 1);
  EXPECT_EQ(base::WriteAll(side->Get(), "request"), 0);
  ::shutdown(side->Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(side->Get()), "response!");
  server.join();
  EXPECT_TRUE(f.StatsReach([](const ShareStats& s) { return s.Flows == 0; }));
  EXPECT_EQ(f.share->Stats(), (ShareStats{0, 1, 7, 9}));
}

TEST(Forward, RefusedDialIsAnErrorAndCountsNothing) {
  Fixture f;
  // A port nobody listens on: bind one, close it.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  uint16_t port = base::SplitHostPort((*ln)->Addr())->second;
  ln->reset();
  EXPECT_FALSE(f.stack->opts.tcp(f.To(port)));
  EXPECT_EQ(f.share->Stats(), ShareStats{});
}

TEST(Forward, IdleTCPFlowIsClosed) {
  SharedOptions opts;
  opts.tcp_idle = 50ms;
  Fixture f(opts);
  auto [side, outside] = f.OpenTCP();
  // Neither side says anything: both see the end once the flow times out.
  EXPECT_EQ(ReadAll(side.Get()), "");
  EXPECT_EQ(ReadAll(outside.Get()), "");
  EXPECT_TRUE(f.StatsReach([](const ShareStats& s) { return s.Flows == 0 && s.Total == 1; }));
}

TEST(Forward, OneSideGoingAwayMidFlowEndsIt) {
  // The other side stays silent throughout: only the departure can end the flow.
  for (bool stack_side_goes : {true, false}) {
    SCOPED_TRACE(stack_side_goes ? "the peer resets" : "the outside server resets");
    Fixture f;
    auto [side, outside] = f.OpenTCP();
    EXPECT_EQ(base::WriteAll(side.Get(), "hello"), 0);
    char buf[5];
    ASSERT_EQ(::recv(outside.Get(), buf, sizeof buf, MSG_WAITALL), 5);
    if (stack_side_goes) {
      side.Reset();  // the stack drops the connection of a peer that reset
      EXPECT_EQ(ReadAll(outside.Get()), "");
    } else {
      linger abort{1, 0};
      ::setsockopt(outside.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      outside.Reset();
      EXPECT_EQ(ReadAll(side.Get()), "");
    }
    EXPECT_TRUE(f.StatsReach([](const ShareStats& s) { return s.Flows == 0 && s.Total == 1; }));
  }
}

TEST(Forward, CloseEndsLiveFlows) {
  Fixture f;
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  uint16_t port = base::SplitHostPort((*ln)->Addr())->second;
  auto side = f.stack->opts.tcp(f.To(port));
  ASSERT_TRUE(side);
  EXPECT_FALSE(f.share->Close());
  EXPECT_EQ(ReadAll(side->Get()), "");
  EXPECT_EQ(f.share->Stats().Flows, 0);
  EXPECT_FALSE(f.stack->opts.tcp(f.To(port)));  // closed: no new flows
}

struct UDPEcho {
  UDPEcho() {
    fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Answers one datagram with its bytes twice.
  void AnswerOne() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    std::string twice(buf, static_cast<size_t>(n));
    twice += twice;
    ::sendto(fd.Get(), twice.data(), twice.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  base::UniqueFD fd;
  uint16_t port = 0;
};

TEST(Forward, UDPFlowRoundTripAndCounters) {
  Fixture f;
  UDPEcho echo;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFD mine(sv[0]);
  ASSERT_EQ(::send(mine.Get(), "ping", 4, 0), 4);  // waiting before the handler runs
  f.stack->opts.udp(f.To(echo.port), base::UniqueFD(sv[1]));
  EXPECT_EQ(f.share->Stats().Flows, 1);
  echo.AnswerOne();
  char buf[64];
  pollfd p{mine.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(mine.Get(), buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string_view(buf, 8), "pingping");
  // Close ends the flow and closes the stack's side of it.
  EXPECT_FALSE(f.share->Close());
  EXPECT_EQ(::recv(mine.Get(), buf, sizeof buf, 0), 0);
  EXPECT_EQ(f.share->Stats(), (ShareStats{0, 1, 4, 8}));
}

TEST(Forward, SilentUDPFlowsEndAfterTheirPortsIdleTime) {
  struct Case {
    uint16_t port;
    base::Duration udp_idle, dns_idle;
  };
  for (const Case& c : {Case{53, 1h, 30ms}, Case{5353, 30ms, 1h}}) {
    SCOPED_TRACE(c.port);
    SharedOptions opts;
    opts.udp_idle = c.udp_idle;
    opts.dns_idle = c.dns_idle;
    Fixture f(opts);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFD mine(sv[0]);
    // Nobody answers on 127.0.0.1 at these ports here, and that is the point.
    f.stack->opts.udp(f.To(c.port), base::UniqueFD(sv[1]));
    EXPECT_TRUE(f.StatsReach([](const ShareStats& s) { return s.Flows == 0 && s.Total == 1; }));
    // The stack's side was closed with the flow.
    char buf[8];
    pollfd p{mine.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(mine.Get(), buf, sizeof buf, 0), 0);
  }
}

// Sets the soft limit of a resource for the scope of the object.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit rl = saved_;
    rl.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(resource_, &rl), 0);
  }
  ~SoftLimit() { ::setrlimit(resource_, &saved_); }

 private:
  int resource_;
  rlimit saved_{};
};

size_t OpenFDs() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A flow's end on the stack's side: the stack closes it once the forwarder
// has closed the other.
void CloseEnded(std::vector<base::UniqueFD>& ends) {
  std::vector<pollfd> p;
  std::vector<size_t> at;
  for (size_t i = 0; i < ends.size(); i++) {
    if (!ends[i]) continue;
    p.push_back(pollfd{ends[i].Get(), 0, 0});
    at.push_back(i);
  }
  ASSERT_GE(::poll(p.data(), p.size(), 0), 0);
  for (size_t k = 0; k < p.size(); k++) {
    if (p[k].revents & POLLHUP) ends[at[k]].Reset();
  }
}

TEST(Forward, FloodOfFlowsStaysWithinTheDescriptorLimit) {
  // What a service manager gives a service unless it raises the limit.
  constexpr size_t kLimit = 1024, kPlaces = (kLimit - 256) / 3;
  SoftLimit limit(RLIMIT_NOFILE, kLimit);
  Fixture f;
  UDPEcho echo;
  // The outside TCP server never accepts: the kernel completes the
  // connections and the flows stay, silent.
  auto server = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(server);
  uint16_t tcp_port = base::SplitHostPort((*server)->Addr())->second;

  // 2,000 UDP flows; the first one stays active, so it is never the one to go.
  std::vector<base::UniqueFD> ends(2000);
  for (size_t i = 0; i < ends.size(); i++) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0) << i;
    ends[i].Reset(sv[0]);
    auto flow = f.To(echo.port);
    flow.src.port = static_cast<uint16_t>(20000 + i);
    f.stack->opts.udp(flow, base::UniqueFD(sv[1]));
    if (i % 100 == 0) {
      ASSERT_TRUE(ends[0]) << "the active flow was evicted at flow " << i;
      ASSERT_EQ(::send(ends[0].Get(), "ping", 4, 0), 4);
      echo.AnswerOne();
      char buf[16];
      pollfd p{ends[0].Get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      ASSERT_EQ(::recv(ends[0].Get(), buf, sizeof buf, 0), 8);
    }
    CloseEnded(ends);
  }
  EXPECT_TRUE(ends[0]);
  EXPECT_EQ(std::ranges::count_if(ends, [](auto& e) { return bool(e); }), kPlaces);

  // 500 TCP flows take the places of the UDP ones; beyond that they are refused.
  std::vector<base::UniqueFD> sides;
  size_t refused = 0;
  for (int i = 0; i < 500; i++) {
    auto flow = f.To(tcp_port);
    flow.src.port = static_cast<uint16_t>(30000 + i);
    auto side = f.stack->opts.tcp(flow);
    if (side) {
      sides.push_back(std::move(*side));
    } else {
      refused++;
    }
    CloseEnded(ends);
  }
  EXPECT_EQ(sides.size(), kPlaces);
  EXPECT_EQ(refused, 500 - kPlaces);
  EXPECT_TRUE(f.StatsReach([&](const ShareStats& s) { return s.Flows == kPlaces; }));
  CloseEnded(ends);
  EXPECT_EQ(std::ranges::count_if(ends, [](auto& e) { return bool(e); }), 0);
  EXPECT_LT(OpenFDs(), kLimit - 128) << "no room left for the rest of the service";

  // The rest of the service still has descriptors: a local server answers.
  auto api = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(api) << api.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto client = base::DialTCP(ctx, (*api)->Addr());
  ASSERT_TRUE(client) << client.error();
  base::UniqueFD c(*client);
  auto accepted = (*api)->Accept();
  ASSERT_TRUE(accepted) << accepted.error();
}

// Runs in a process of its own: one that has never ended a thread has no
// spare thread stacks to reuse.
bool RefusesFlowsWithoutThreads() {
  Fixture f;
  UDPEcho echo;
  auto ln = base::ListenTCP("127.0.0.1:0");
  uint16_t port = base::SplitHostPort((*ln)->Addr())->second;
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  base::UniqueFD mine(sv[0]);
  base::Result<base::UniqueFD> side;
  // The process's deadline thread starts with the first deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 1h);
  {
    // No room in the address space for another thread's stack.
    std::string status = base::ReadFile("/proc/self/statm").value_or("");
    long pages = std::strtol(status.c_str(), nullptr, 10);
    SoftLimit as(RLIMIT_AS, static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20));
    side = f.stack->opts.tcp(f.To(port));
    f.stack->opts.udp(f.To(echo.port), base::UniqueFD(sv[1]));
  }
  bool refused = !side && ReadAll(mine.Get()).empty() && f.share->Stats() == ShareStats{};
  // With threads to be had again, flows are forwarded.
  return refused && f.stack->opts.tcp(f.To(port));
}

TEST(Forward, NoThreadForAFlowRefusesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RefusesFlowsWithoutThreads() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarkel::engine

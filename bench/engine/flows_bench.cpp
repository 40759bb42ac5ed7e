// Forwarded TCP connections through the sharing layer's userspace stack,
// one after the other, as a peer opening many short connections makes
// them: the rate of each slice of connections, so that a per-flow cost
// that grows with the flows already ended shows as a falling rate.
//
//   flows-bench [connections [slice]]      (defaults: 40000 and 5000)
//
// Two stacks of this process wired to each other: a plain one plays the
// peer device, a promiscuous one the sharing layer; the handler's far end
// (a socket pair) plays the outside host, which sends a few bytes and
// closes first. Nothing leaves the process.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/netstack/netstack.h"

using namespace zarkel;
using namespace std::chrono_literals;

namespace {

netstack::Options Plain(std::string_view addr) {
  netstack::Options o;
  o.addresses = {*base::ParseAddr(addr)};
  return o;
}

// The outside ends of the connections the gateway opened, in order.
struct Outside {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::UniqueFD> fds;

  base::UniqueFD Next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return !fds.empty(); })) return {};
    base::UniqueFD fd = std::move(fds.front());
    fds.pop_front();
    return fd;
  }
};

bool ReadToEnd(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int slice = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (total <= 0 || slice <= 0) {
    std::fprintf(stderr, "usage: flows-bench [connections [slice]]\n");
    return 2;
  }
  Outside outside;
  netstack::Options g = Plain("100.64.0.1");
  g.promiscuous = true;
  g.tcp = [&](const netstack::Flow&) -> base::Result<base::UniqueFD> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return std::unexpected(base::Errno("socketpair", "", errno));
    }
    {
      std::lock_guard lock(outside.mu);
      outside.fds.emplace_back(sv[1]);
    }
    outside.cv.notify_one();
    return base::UniqueFD(sv[0]);
  };
  auto gateway = netstack::Stack::New(std::move(g));
  auto peer = netstack::Stack::New(Plain("100.64.0.2"));
  if (!gateway || !peer) {
    std::fprintf(stderr, "flows-bench: %s\n",
                 (!gateway ? gateway.error() : peer.error()).Message().c_str());
    return 1;
  }
  std::weak_ptr<netstack::Stack> wg = *gateway, wp = *peer;
  (*gateway)->SetOutput([wp](std::span<const uint8_t> p) {
    if (auto s = wp.lock()) s->Inject(p);
  });
  (*peer)->SetOutput([wg](std::span<const uint8_t> p) {
    if (auto s = wg.lock()) s->Inject(p);
  });

  std::printf("connections\tper second\n");
  auto slice_start = std::chrono::steady_clock::now();
  const auto start = slice_start;
  for (int i = 1; i <= total; i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto conn = (*peer)->DialTCP(ctx, "198.51.100.7:80");
    if (!conn) {
      std::fprintf(stderr, "flows-bench: connection %d: %s\n", i, conn.error().Message().c_str());
      return 1;
    }
    base::UniqueFD far = outside.Next();
    if (!far || ::write(far.Get(), "hi", 2) != 2) {
      std::fprintf(stderr, "flows-bench: connection %d: no outside end\n", i);
      return 1;
    }
    far.Reset();  // the outside closes first
    if (!ReadToEnd(conn->Get())) {
      std::fprintf(stderr, "flows-bench: connection %d: read failed\n", i);
      return 1;
    }
    if (i % slice == 0) {
      auto now = std::chrono::steady_clock::now();
      std::printf("%d\t%.0f\n", i,
                  slice / std::chrono::duration<double>(now - slice_start).count());
      std::fflush(stdout);
      slice_start = now;
    }
  }
  std::printf(
      "all\t%.0f\n",
      total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  (*gateway)->Close();
  (*peer)->Close();
  return 0;
}

/*
 * Sends traffic from one namespace to another and reports whether it arrived, over raw ICMP
 * sockets or a TCP stream. The sockets are created on a thread inside the namespace and then used
 * from ordinary threads. The ping repeats its request until a reply or the deadline, while the
 * stream check needs a listening peer such as the echo server here and compares what returns with
 * what it sent. The server's own thread and its destructor share the current connection under a
 * mutex, so that shutdown can interrupt a blocked call.
 */
#include "testing/netns/probe.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"

namespace zarkel::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPingInterval = 200ms;

// Picks the family from the address in the same way as the callers pick it for their sockets, so
// the two match.
socklen_t ToSockaddr(const base::Addr& a, uint16_t port, sockaddr_storage& ss) {
  return base::ToSockaddr({a, port}, a.Is4() ? AF_INET : AF_INET6, &ss);
}

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. The bytes 08 00 00 01 sum to 0x0801 and give 0xf7fe. An odd last byte counts as the high
// half of a word.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Makes a socket inside ns.
base::Result<base::UniqueFD> SocketIn(const Netns& ns, int family, int type, int proto) {
  base::UniqueFD fd;
  int code = 0;
  if (auto err = ns.Enter([&] {
        fd.Reset(::socket(family, type | SOCK_CLOEXEC, proto));
        // errno belongs to the thread that made the call, and this runs on the one that entered
        // the namespace, so it is copied out here. It is read only if the socket is invalid.
        code = errno;
      })) {
    return std::unexpected(err);
  }
  if (!fd) return std::unexpected(base::Errno("socket", ns.name(), code));
  return fd;
}

// Rounds up, so that 0.4 ms left becomes 1 and poll doesn't spin on a zero timeout. Time already
// past becomes 0, because a negative value would make poll wait without end.
int Millis(SteadyClock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

base::Error Ping(const Netns& ns, std::string_view dst, base::Duration timeout) {
  auto addr = base::ParseAddr(dst);
  if (!addr) return addr.error();
  const bool v4 = addr->Is4();
  auto fd = v4 ? SocketIn(ns, AF_INET, SOCK_RAW, IPPROTO_ICMP)
               : SocketIn(ns, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (!fd) return fd.error();
  sockaddr_storage to;
  socklen_t to_len = ToSockaddr(*addr, 0, to);
  // A raw ICMP socket also sees messages meant for others, so replies are matched by this id, the
  // low 16 bits of the pid (70000 gives 4464). The sequence number isn't compared: a late reply to
  // an earlier request counts as well.
  const uint16_t id = static_cast<uint16_t>(::getpid());
  const auto deadline = SteadyClock::now() + timeout;
  for (uint16_t seq = 1;; seq++) {
    uint8_t req[16] = {};
    req[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    req[4] = id >> 8;
    req[5] = id & 0xff;
    req[6] = seq >> 8;
    req[7] = seq & 0xff;
    std::memcpy(req + 8, "zk-probe", 8);
    if (v4) {  // the kernel fills in the ICMPv6 checksum itself
      // Must be computed while bytes 2 and 3, the checksum field itself, are still zero.
      uint16_t c = Checksum(req, sizeof req);
      req[2] = c >> 8;
      req[3] = c & 0xff;
    }
    // These errors can pass once a route, neighbour or tunnel comes up, so they count as an
    // unanswered request. Any other error ends the ping at once.
    if (::sendto(fd->Get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0 &&
        errno != ENETUNREACH && errno != EHOSTUNREACH && errno != ENOKEY) {
      return base::Errno("ping", std::string(dst), errno);
    }
    auto next = std::min(SteadyClock::now() + kPingInterval, deadline);
    for (;;) {
      pollfd p{fd->Get(), POLLIN, 0};
      int rc = ::poll(&p, 1, Millis(next - SteadyClock::now()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd->Get(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      const uint8_t* icmp = buf;
      if (v4) {  // IPv4 raw sockets see the IP header
        // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20, so the
        // ICMP message starts at byte 20.
        size_t ihl = (buf[0] & 0x0f) * 4u;
        if (static_cast<size_t>(n) < ihl + 8) continue;
        icmp = buf + ihl;
      } else if (n < 8) {
        continue;
      }
      // The type matters as well as the id: when the target is local to the namespace, the socket
      // also receives the request itself.
      bool reply = icmp[0] == (v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY);
      if (reply && icmp[4] == (id >> 8) && icmp[5] == (id & 0xff)) return {};
    }
    if (SteadyClock::now() >= deadline) {
      return base::Errorf("ping {} from {}: no reply", dst, ns.name());
    }
  }
}

// Binds to port 0 and asks the kernel which port it chose. The thread starts after listen has
// succeeded, so a client can connect as soon as this returns.
base::Result<std::unique_ptr<EchoServer>> EchoServer::Start(const Netns& ns,
                                                            std::string_view addr) {
  auto a = base::ParseAddr(addr);
  if (!a) return std::unexpected(a.error());
  auto fd = SocketIn(ns, a->Is4() ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(*a, 0, ss);
  if (::bind(fd->Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(base::Errno("bind", std::string(addr), errno));
  }
  if (::listen(fd->Get(), 4) != 0) return std::unexpected(base::Errno("listen", "", errno));
  len = sizeof ss;
  ::getsockname(fd->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t port = base::FromSockaddr(ss).port;
  std::unique_ptr<EchoServer> s(new EchoServer(std::move(*fd), port));
  // The thread keeps a plain pointer to the object, which stays valid when the unique_ptr is
  // moved, as the object itself stays on the heap.
  s->thread_ = std::jthread([p = s.get()] { p->Serve(); });
  return s;
}

EchoServer::EchoServer(base::UniqueFD listener, uint16_t port)
    : listener_(std::move(listener)), port_(port) {}

// Setting the flag and shutting down happen under one lock, so Serve has either published its
// connection, which is shut down here, or will see the flag before serving. The descriptors are
// shut down and not closed, as the thread may still be using them.
EchoServer::~EchoServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ::shutdown(listener_.Get(), SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

void EchoServer::Serve() {
  std::vector<char> buf(64 << 10);
  for (;;) {
    base::UniqueFD conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      conn_ = conn.Get();
    }
    for (;;) {
      ssize_t n = ::read(conn.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (base::WriteAll(conn.Get(), std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    // Cleared before conn closes the descriptor at the end of the iteration, so the destructor
    // can't shut down a number that has since been reused.
    std::lock_guard lock(mu_);
    conn_ = -1;
  }
}

base::Error EchoStream(const Netns& ns, std::string_view host, uint16_t port, size_t bytes,
                       base::Duration timeout) {
  auto a = base::ParseAddr(host);
  if (!a) return a.error();
  auto fd = SocketIn(ns, a->Is4() ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (!fd) return fd.error();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  // The deadline shuts the socket down, which ends connect, read and write.
  auto hook = ctx.OnCancel([s = fd->Get()] { ::shutdown(s, SHUT_RDWR); });
  const std::string where = fmt::format("{} from {}", base::JoinHostPort(host, port), ns.name());
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(*a, port, ss);
  if (::connect(fd->Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The deadline's shutdown makes connect fail with an errno of its own, so the context is asked
    // first to report the timeout instead.
    return ctx.Err() ? base::Wrap(ctx.Err(), "connect " + where)
                     : base::Errno("connect", where, errno);
  }
  std::vector<uint8_t> data(bytes);
  // A xorshift generator with a fixed start gives the same bytes on every run. The start must not
  // be zero, or every byte would be zero.
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  int write_err = 0;
  // Writing has its own thread because the server echoes as it reads: with a large stream and
  // nobody reading here, the buffers both ways would fill and both ends would block. The final
  // SHUT_WR makes the server's read return 0, after which it closes and the read loop below ends.
  std::jthread writer([&] {
    write_err = base::WriteAll(
        fd->Get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    ::shutdown(fd->Get(), SHUT_WR);
  });
  std::vector<uint8_t> got;
  got.reserve(bytes);
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  // Checked from cause to effect: a timeout or failed write also leaves the data short, and would
  // otherwise be reported as missing bytes.
  if (ctx.Err()) return base::Wrap(ctx.Err(), fmt::format("echo stream to {}", where));
  if (write_err) return base::Errno("write", where, write_err);
  if (got != data) {
    if (got.size() != bytes) {
      return base::Errorf("echo stream to {}: {} of {} bytes came back", where, got.size(), bytes);
    }
    return base::Errorf("echo stream to {}: the bytes came back changed", where);
  }
  return {};
}

}  // namespace zarkel::testing

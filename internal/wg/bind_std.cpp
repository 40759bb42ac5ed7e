#include "internal/wg/bind_std.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/wg/bind_std_batch.h"
#include "internal/wg/udp_platform.h"

namespace zarkel::wg {
namespace {

// With port 0, how often to try for a port free in both families.
constexpr int kPortAttempts = 16;
// Socket buffers sized for bursts of a full batch at tunnel speed.
constexpr int kSocketBuffer = 7 << 20;

// Each family has a socket of its own, so the address picks the family.
socklen_t ToSockaddr(const StdEndpoint& ep, sockaddr_storage& ss) {
  return base::ToSockaddr({ep.addr(), ep.port()}, ep.addr().Is4() ? AF_INET : AF_INET6, &ss);
}

thread_local SendBatch send_batch;

}  // namespace

// The sockets of one Open, shared with its receive functions. Close marks
// them closed, wakes every waiter through `wake` and lets the
// descriptors go only after the last call using them has returned.
struct StdBind::Sockets {
  base::UniqueFD v4, v6;
  base::WakePipe wake;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int calls = 0;
  std::atomic<bool> gso4{true}, gso6{true};  // UDP segmentation still worth trying

  class Call {
   public:
    explicit Call(Sockets& s) : s_(s) {
      std::lock_guard lock(s_.mu);
      ok_ = !s_.closed;
      if (ok_) s_.calls++;
    }
    ~Call() {
      if (!ok_) return;
      std::lock_guard lock(s_.mu);
      if (--s_.calls == 0 && s_.closed) s_.cv.notify_all();  // only Close waits
    }
    explicit operator bool() const { return ok_; }

   private:
    Sockets& s_;
    bool ok_ = false;
  };

  void Close() {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    wake.Raise();
    cv.wait(lock, [&] { return calls == 0; });
    v4.Reset();
    v6.Reset();
  }

  // Waits until fd is ready for `events`; ErrBindClosed once closed. The
  // wake is never drained, so every later wait sees it too.
  base::Error Wait(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wake.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Errno("poll", "", errno);
      }
      if (p[1].revents) return ErrBindClosed;
      return {};
    }
  }

  base::Result<size_t> Receive(int fd, Receiver& r, std::span<const std::span<uint8_t>> bufs,
                               std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    Call call(*this);
    if (!call) return std::unexpected(ErrBindClosed);
    if (std::min({bufs.size(), sizes.size(), eps.size()}) == 0) {
      return std::unexpected(base::NewError("bind: receive without buffers"));
    }
    for (;;) {
      if (size_t n = r.Drain(bufs, sizes, eps)) return n;
      int got = r.Fill(fd);
      if (got >= 0) continue;
      int code = -got;
      if (code == EINTR) continue;
      if (code == EAGAIN) {
        if (auto err = Wait(fd, POLLIN)) return std::unexpected(err);
        continue;
      }
      // ICMP errors of earlier sends (ECONNREFUSED and the like) surface
      // here; they say nothing about this socket, so read on.
      if (code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH) continue;
      return std::unexpected(base::Errno("receive", "", code));
    }
  }

  base::Error Send(std::span<const std::span<const uint8_t>> packets, const StdEndpoint& ep) {
    Call call(*this);
    if (!call) return ErrBindClosed;
    int fd = ep.addr().Is4() ? v4.Get() : v6.Get();
    if (fd < 0) {
      return base::Errno("send", ep.DstToString(), EAFNOSUPPORT);
    }
    std::atomic<bool>& gso = ep.addr().Is4() ? gso4 : gso6;
    sockaddr_storage to;
    socklen_t to_len = ToSockaddr(ep, to);
    return send_batch.SendAll(fd, packets, &to, to_len, gso, [&] { return Wait(fd, POLLOUT); },
                              "send", {ep.addr(), ep.port()});
  }
};

std::string StdEndpoint::DstToString() const { return base::JoinHostPort(addr_.String(), port_); }

std::string StdEndpoint::SourceKey() const {
  if (addr_.Is4()) {
    auto a = addr_.As4();
    return std::string(a.begin(), a.end());
  }
  auto a = addr_.As16();
  return std::string(a.begin(), a.begin() + 8);
}

std::string StdEndpoint::DstToBytes() const {
  std::string b;
  if (addr_.Is4()) {
    auto a = addr_.As4();
    b.assign(a.begin(), a.end());
  } else {
    auto a = addr_.As16();
    b.assign(a.begin(), a.end());
  }
  b.push_back(static_cast<char>(port_ >> 8));
  b.push_back(static_cast<char>(port_ & 0xff));
  return b;
}

StdBind::StdBind(SocketHook prepare) : prepare_(std::move(prepare)) {}

StdBind::~StdBind() { (void)Close(); }

namespace {

// A UDP socket of `family` bound to the wildcard address and `port`.
// Returns the errno of the failed step on failure.
base::Result<base::UniqueFD> BindUDP(int family, uint16_t port, uint32_t mark) {
  auto made = NewUDPSocket(family);
  if (!made) return made;
  base::UniqueFD fd = std::move(*made);
  int one = 1;
  if (family == AF_INET6 &&
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(base::Errno("setsockopt IPV6_V6ONLY", "", errno));
  }
  if (mark != 0) {
    if (auto err = SetSocketMark(fd.Get(), mark)) return std::unexpected(err);
  }
  // Runs of datagrams from one sender may arrive as one buffer (split by
  // Receiver).
  EnableCoalescing(fd.Get());
  GrowSocketBuffers(fd.Get(), kSocketBuffer);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(base::Errno(
        "listen udp", base::JoinHostPort(family == AF_INET ? "0.0.0.0" : "::", port), errno));
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return base::FromSockaddr(ss).port;
}

// Errors that mean "this host has no IPv6", not "something is wrong".
bool NoIPv6(const base::Error& err) {
  int code = base::ErrnoOf(err);
  return code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == EPROTONOSUPPORT;
}

}  // namespace

base::Result<Bind::Opened> StdBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (open_) return std::unexpected(base::NewError("bind is already open"));
  auto s = std::make_shared<Sockets>();
  if (auto err = s->wake.Open()) return std::unexpected(err);
  base::Error last_err;
  for (int attempt = 0; attempt < (port == 0 ? kPortAttempts : 1); attempt++) {
    auto v4 = BindUDP(AF_INET, port, mark_);
    if (!v4) return std::unexpected(v4.error());
    uint16_t actual = LocalPort(v4->Get());
    auto v6 = BindUDP(AF_INET6, actual, mark_);
    if (!v6 && NoIPv6(v6.error())) {
      s->v4 = std::move(*v4);
      break;
    }
    if (!v6) {
      // The port the system chose for IPv4 may be taken for IPv6: another.
      last_err = v6.error();
      if (port == 0 && base::ErrnoOf(last_err) == EADDRINUSE) continue;
      return std::unexpected(last_err);
    }
    s->v4 = std::move(*v4);
    s->v6 = std::move(*v6);
    break;
  }
  if (!s->v4) return std::unexpected(last_err);
  for (int fd : {s->v4.Get(), s->v6.Get()}) {
    if (fd < 0 || !prepare_) continue;
    if (auto err = prepare_(fd)) return std::unexpected(err);
  }

  Opened opened;
  opened.port = LocalPort(s->v4.Get());
  for (int fd : {s->v4.Get(), s->v6.Get()}) {
    if (fd < 0) continue;
    // Each receive function has buffers of its own.
    opened.receivers.push_back(
        [s, fd, r = std::make_shared<Receiver>()](
            std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
            std::span<EndpointPtr> eps) { return s->Receive(fd, *r, bufs, sizes, eps); });
  }
  open_ = std::move(s);
  return opened;
}

base::Error StdBind::Close() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(open_);
  }
  if (s) s->Close();
  return {};
}

base::Error StdBind::SetMark(uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (!open_) return {};
  Sockets::Call call(*open_);
  if (!call) return {};
  for (int fd : {open_->v4.Get(), open_->v6.Get()}) {
    if (fd < 0) continue;
    if (auto err = SetSocketMark(fd, mark)) return err;
  }
  return {};
}

base::Error StdBind::Send(std::span<const std::span<const uint8_t>> packets,
                          const EndpointPtr& ep) {
  const auto* std_ep = dynamic_cast<const StdEndpoint*>(ep.get());
  if (!std_ep) return base::NewError("bind: endpoint of another bind");
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lock(mu_);
    s = open_;
  }
  if (!s) return ErrBindClosed;
  return s->Send(packets, *std_ep);
}

base::Result<EndpointPtr> StdBind::ParseEndpoint(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(base::Errorf("bind: bad endpoint {}: {}", base::Quote(text), why));
  };
  auto hp = base::SplitHostPort(text);
  if (!hp) return bad("want address:port or [address]:port");
  auto addr = base::ParseAddr(hp->first);
  if (!addr) return bad("not an IP address");
  if (hp->second == 0) return bad("port 0");
  base::Addr a = *addr;
  auto b = a.As16();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.Is6() && std::memcmp(b.data(), kMapped, 12) == 0) {
    a = base::Addr::V4({b[12], b[13], b[14], b[15]});
  }
  if (addr->Is4() && text.front() == '[') return bad("IPv4 address in brackets");
  return std::make_shared<StdEndpoint>(a, hp->second);
}

}  // namespace zarkel::wg

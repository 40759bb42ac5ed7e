/*
 * Opens one UDP socket on all local addresses and lets many threads use it while another may close
 * it. Each call that touches the descriptor is bracketed by enter and leave, which keep a count
 * under the mutex; Close refuses new entries, wakes those blocked in poll through the wake pipe,
 * and waits for the count to reach zero before it closes the descriptor. Receiving drains a
 * reader's stored datagrams before asking the kernel for more, and sending first converts the
 * destination to the socket's address family.
 */
#include "internal/magic/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/net.h"
#include "internal/wg/udp_platform.h"

namespace zarkel::magic {

const base::Error errSocketClosed = base::NewError("magic: socket closed");

namespace {

// The destination in the socket's family; false when it cannot carry it
// (an IPv6 destination on an IPv4-only socket).
bool ToSockaddr(const relay::AddrPort& to, bool dual_stack, sockaddr_storage* ss, socklen_t* len) {
  *len = base::ToSockaddr(to, dual_stack ? AF_INET6 : AF_INET, ss);
  return *len != 0;
}

// The caller owns the returned descriptor; on failure nothing stays open.
base::Result<int> OpenBound(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Errno("socket", "", errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // With V6ONLY off, IPv4 traffic also arrives here, as IPv4-mapped addresses.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_any;
    len = sizeof(sin6);
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sin);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(base::Errno("listen udp", fmt::format(":{}", port), e));
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<UDPSocket>> UDPSocket::Listen(uint16_t port, int buffer_bytes) {
  bool dual = true;
  auto fd = OpenBound(AF_INET6, port);
  // Only a system without usable IPv6 falls back to IPv4; other errors, such as a port in use, go
  // to the caller.
  if (!fd &&
      (base::ErrnoOf(fd.error()) == EAFNOSUPPORT || base::ErrnoOf(fd.error()) == EADDRNOTAVAIL)) {
    dual = false;
    fd = OpenBound(AF_INET, port);
  }
  if (!fd) return std::unexpected(fd.error());
  wg::GrowSocketBuffers(*fd, buffer_bytes);
  wg::EnableCoalescing(*fd);

  // Port 0 lets the kernel choose, so the real port is read back from the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t actual = base::FromSockaddr(ss).port;

  base::WakePipe wake;
  // No object owns the descriptor yet, so it must be closed by hand here.
  if (auto err = wake.Open()) {
    ::close(*fd);
    return std::unexpected(err);
  }
  return std::shared_ptr<UDPSocket>(new UDPSocket(*fd, std::move(wake), dual, actual));
}

UDPSocket::~UDPSocket() { (void)Close(); }

// Each true result needs exactly one leave, or Close waits forever; after false, leave must not be
// called.
bool UDPSocket::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  users_++;
  return true;
}

void UDPSocket::leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

base::Result<size_t> UDPSocket::RecvBatch(std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes,
                                          std::span<relay::AddrPort> from) {
  // With no room for a datagram this returns 0 at once, even on a closed socket.
  const size_t n = std::min({bufs.size(), sizes.size(), from.size()});
  if (n == 0) return 0;
  if (!enter()) return std::unexpected(errSocketClosed);
  Leave guard{this};
  for (;;) {
    size_t out = 0;
    std::span<const uint8_t> data;
    const sockaddr_storage* source = nullptr;
    // The count is tested first, so no datagram is taken without a buffer for it. With 3 buffers
    // and 5 datagrams stored, this call returns 3 and the next returns 2 without polling.
    while (out < n && reader_->Next(data, source)) {
      sizes[out] = std::min(data.size(), bufs[out].size());
      std::memcpy(bufs[out].data(), data.data(), sizes[out]);
      from[out] = base::FromSockaddr(*source);
      out++;
    }
    if (out > 0) return out;
    int got = reader_->Fill(fd_);
    if (got > 0) continue;
    // Fill reports failure as a negated errno; an empty queue is no error and goes on to poll.
    if (got < 0 && -got != EAGAIN && -got != EWOULDBLOCK) {
      if (-got == EINTR) continue;
      return std::unexpected(base::Errno("read udp", "", -got));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return std::unexpected(base::Errno("poll", "", errno));
    }
    // After an interrupted poll revents is still zero, so the loop tries again.
    if (fds[1].revents != 0) return std::unexpected(errSocketClosed);
  }
}

base::Error UDPSocket::SendBatch(std::span<const std::span<const uint8_t>> packets,
                                 const relay::AddrPort& to) {
  if (packets.size() == 1) return SendTo(packets[0], to);
  sockaddr_storage ss;
  socklen_t len;
  if (!ToSockaddr(to, dual_stack_, &ss, &len)) {
    return base::Errno("write udp", to.String(), EAFNOSUPPORT);
  }
  if (!enter()) return errSocketClosed;
  Leave guard{this};
  // Senders may be many threads: each its own headers.
  thread_local wg::SendBatch batch;
  // A full send buffer: wait for room, as a blocking send would, or for
  // Close, which must not wait on a network that never drains.
  auto room = [&]() -> base::Error {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno("poll", "", errno);
    if (fds[1].revents != 0) return errSocketClosed;
    return {};
  };
  return batch.SendAll(fd_, packets, &ss, len, gso_, room, "write udp", to);
}

base::Error UDPSocket::SendTo(std::span<const uint8_t> data, const relay::AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len;
  if (!ToSockaddr(to, dual_stack_, &ss, &len)) {
    return base::Errno("write udp", to.String(), EAFNOSUPPORT);
  }
  if (!enter()) return errSocketClosed;
  ssize_t n;
  do {
    n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  // Kept before leave, whose locking could change errno.
  int e = errno;
  leave();
  if (n < 0) return base::Errno("write udp", to.String(), e);
  return {};
}

// fn counts as a call inside, so it must not call Close on this socket: that would wait for
// itself.
base::Error UDPSocket::WithFD(const std::function<base::Error(int fd)>& fn) {
  if (!enter()) return errSocketClosed;
  base::Error err = fn(fd_);
  leave();
  return err;
}

base::Error UDPSocket::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  wake_.Raise();
  // closed_ is already set, so the count can only fall; waiting releases the mutex, which leave
  // needs.
  idle_.wait(lock, [&] { return users_ == 0; });
  if (::close(fd_) != 0) return base::Errno("close udp", "", errno);
  return {};
}

}  // namespace zarkel::magic

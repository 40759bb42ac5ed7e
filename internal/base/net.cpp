/*
 * Opens, accepts and names TCP sockets given as IP literals with a port. A waiting Accept and a
 * pending DialTCP both sit in PollWith on two descriptors, the socket and a wake pipe, so that
 * Close or a cancelled Context can end the wait. Other helpers convert between text,
 * sockaddr_storage and AddrPort. For sockets whose peer the kernel cannot name as an IP address,
 * PeerRecord files one under the socket's inode in a map guarded by peers_mu, and RemoteAddr falls
 * back on it.
 */
#include "internal/base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/sockpeer.h"

namespace zarkel::base {

const Error ErrClosed = NewError("use of closed network connection");

namespace {

// A socket address built from "host:port" with an IP literal host.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Result<SockAddr> ResolveLiteral(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto& [host, port] = *hp;
  SockAddr sa;
  // ":80" therefore means every IPv4 address, not IPv6.
  if (host.empty()) host = "0.0.0.0";
  // Both pointers view the same storage, so the family and length are set only once the matching
  // parse has succeeded. "::1" fails the first and passes the second.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    sa.len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    sa.len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(Errorf("address {}: host is not an IP address", address));
  }
  return sa;
}

std::string FormatSockAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v6->sin6_port));
  }
  // Not an IP socket (a socketpair from the userspace network stack).
  return "";
}

// Waits until fd is ready for events or wake_fd is readable; false when woken.
bool PollWith(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the caller's next call report the failure
    // The wake side is tested first, so a close or cancel wins when both descriptors are ready.
    if (fds[1].revents) return false;
    return true;
  }
}

// Several threads may wait in Accept at once. Close only sets the flag and raises the pipe; it
// leaves fd_ alone, so a thread still inside Accept cannot end up using a descriptor number that
// was given to something else. The object has to outlive all Accept calls.
class TCPListener final : public Listener {
 public:
  TCPListener(UniqueFD fd, WakePipe wake, std::string addr)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)) {}

  Result<int> Accept() override {
    for (;;) {
      if (closed_.load()) return std::unexpected(ErrClosed);
      if (!PollWith(fd_.Get(), POLLIN, wake_.Get())) return std::unexpected(ErrClosed);
      // The listening socket is non-blocking so that a connection taken by
      // another accepting thread between poll and accept cannot block us.
      int conn = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      // The caller owns the returned descriptor. SOCK_NONBLOCK is not requested, so on Linux the
      // connection is blocking even though the listener is not.
      if (conn >= 0) return conn;
      // These three say nothing bad about the listener: a signal arrived, another thread took the
      // connection, or the peer gave up first. Other errors go to the caller, who can sort them
      // with TemporaryAcceptError.
      switch (errno) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
          continue;
        default:
          return std::unexpected(Errno("accept tcp", addr_, errno));
      }
    }
  }

  void Close() override {
    // The exchange lets only the first of several calls raise the pipe.
    if (closed_.exchange(true)) return;
    wake_.Raise();
  }

  std::string Addr() const override { return addr_; }

 private:
  UniqueFD fd_;
  WakePipe wake_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Covers shortages of descriptors or memory, which can pass, and network errors that Linux hands
// over from the new connection; the listening socket stays usable. With EMFILE the connection
// remains queued, so a caller that retries without a pause would spin.
bool TemporaryAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  // The last colon is the one before the port, as an IPv6 host has colons of its own.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Errorf("address {}: missing port in address", address));
  }
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return std::unexpected(Errorf("address {}: missing ']' in address", address));
    }
    // In "[::1]:80" the bracket is at 4 and the colon at 5. In "[::1]" the last colon is at 2,
    // inside the host, so there is no port.
    if (end + 1 != colon) {
      return std::unexpected(Errorf("address {}: missing port in address", address));
    }
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    // "::1:80" is refused because without brackets host and port cannot be told apart.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(Errorf("address {}: too many colons in address", address));
    }
  }
  port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole text, so "80x" and "+80" fail. The range check comes before
  // the cast, which would otherwise turn 65536 into 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(Errorf("address {}: invalid port", address));
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

// Restores the brackets that SplitHostPort strips: "::1" and 80 give "[::1]:80".
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockAddr(ss);
}

std::string RemoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // For a socketpair getpeername succeeds with a family that is not IP, so success alone is not
  // enough to skip the recorded peer.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
    return FormatSockAddr(ss);
  }
  AddrPort peer = RecordedPeer(fd);
  return peer.IsValid() ? peer.String() : "";
}

namespace {

std::mutex peers_mu;
// Callers hold peers_mu. The map is never freed, so a PeerRecord that is reset while the program
// exits still finds it.
std::unordered_map<ino_t, AddrPort>& Peers() {
  static auto* peers = new std::unordered_map<ino_t, AddrPort>;
  return *peers;
}

// The inode identifies the socket itself, so duplicated descriptors find the same entry. 0 means
// "no socket" and is never used as a key.
ino_t SocketInode(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_ino;
}

}  // namespace

PeerRecord::PeerRecord(int fd, const AddrPort& peer) : ino_(SocketInode(fd)) {
  if (ino_ == 0) return;
  std::lock_guard lock(peers_mu);
  // A second record for the same socket replaces the peer, and whichever record is reset first
  // removes the entry for both.
  Peers()[ino_] = peer;
}

PeerRecord& PeerRecord::operator=(PeerRecord&& o) noexcept {
  if (this != &o) {
    // Drops the entry held so far before taking over the other. The source is left with 0, so its
    // own Reset does nothing and the entry is erased once.
    Reset();
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

void PeerRecord::Reset() {
  if (ino_ == 0) return;
  std::lock_guard lock(peers_mu);
  Peers().erase(std::exchange(ino_, 0));
}

AddrPort RecordedPeer(int fd) {
  ino_t ino = SocketInode(fd);
  if (ino == 0) return {};
  std::lock_guard lock(peers_mu);
  auto it = Peers().find(ino);
  // Returns a copy made under the lock, since the entry may be erased right after.
  return it == Peers().end() ? AddrPort{} : it->second;
}

// The address bytes are already in network order and are copied as they are; only the port is
// swapped. An IPv4-mapped address stays a 16-byte one, and other families give an empty AddrPort.
AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return {Addr::V4(b), ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    return {Addr::V6(b), ntohs(sin6.sin6_port)};
  }
  return {};
}

// family is that of the socket to be used, not of the address. Returns the length to pass along
// with ss, or 0 when the address does not fit, such as a real IPv6 address for an IPv4 socket.
socklen_t ToSockaddr(const AddrPort& a, int family, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  if (family == AF_INET6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(*ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(a.port);
    auto b = a.addr.As16();  // IPv4 as ::ffff:a.b.c.d
    std::memcpy(&sin6.sin6_addr, b.data(), 16);
    return sizeof(sin6);
  }
  AddrPort v4 = a.Unmap();
  if (family != AF_INET || !v4.addr.Is4()) return 0;
  auto& sin = reinterpret_cast<sockaddr_in&>(*ss);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(v4.port);
  auto b = v4.addr.As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  return sizeof(sin);
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address, std::string_view device) {
  auto sa = ResolveLiteral(address);
  if (!sa) return std::unexpected(Wrap(sa.error(), "listen tcp"));
  std::string where(address);
  UniqueFD fd(::socket(sa->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Errno("listen tcp", where, errno));
  // Lets a restarted program bind again while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_BINDTODEVICE
  // Done before bind and listen, so that no connection from another interface can get in
  // beforehand.
  if (!device.empty()) {
    std::string name(device);
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
      return std::unexpected(Errno("listen tcp", where + " on " + name, errno));
    }
  }
#else
  (void)device;
#endif
  if (::bind(fd.Get(), sa->get(), sa->len) != 0) {
    return std::unexpected(Errno("listen tcp", where, errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return std::unexpected(Errno("listen tcp", where, errno));
  WakePipe wake;
  if (auto err = wake.Open()) return std::unexpected(Errno("listen tcp", where, ErrnoOf(err)));
  // Asked from the kernel because port 0 in address means a port of its choosing; Addr then
  // reports the real one.
  std::string bound = LocalAddr(fd.Get());
  return std::make_unique<TCPListener>(std::move(fd), std::move(wake), std::move(bound));
}

// Connects without blocking so that ctx can interrupt the wait, then returns a blocking socket
// that the caller must close. Until Release, fd owns the descriptor on every early return.
Result<int> DialTCP(const Context& ctx, std::string_view address) {
  std::string where(address);
  if (auto err = ctx.Err()) return std::unexpected(Wrap(err, "dial tcp " + where));
  auto sa = ResolveLiteral(address);
  if (!sa) return std::unexpected(Wrap(sa.error(), "dial tcp"));
  UniqueFD fd(::socket(sa->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Errno("dial tcp", where, errno));

  int rc;
  do {
    rc = ::connect(fd.Get(), sa->get(), sa->len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) return std::unexpected(Errno("dial tcp", where, errno));
  if (rc != 0) {
    WakePipe wake;
    if (auto err = wake.Open()) return std::unexpected(Errno("dial tcp", where, ErrnoOf(err)));
    // The callback refers to wake, so the inner scope ends hook's life before wake goes away.
    bool ready;
    {
      auto hook = ctx.OnCancel([&wake] { wake.Raise(); });
      ready = PollWith(fd.Get(), POLLOUT, wake.Get());
    }
    // A cancel that arrives together with the connection still counts as cancelled.
    if (!ready || ctx.Done()) return std::unexpected(Wrap(ctx.Err(), "dial tcp " + where));
    // poll reports a failed connect as ready too; SO_ERROR holds the outcome, such as
    // ECONNREFUSED, or 0 for success.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return std::unexpected(Errno("dial tcp", where, so_error));
  }

  // Clears only O_NONBLOCK and keeps the other status flags.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(Errno("dial tcp", where, errno));
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd.Release();
}

}  // namespace zarkel::base

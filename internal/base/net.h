// Stream sockets as plain file descriptors, whatever network they are on.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/netaddr.h"

namespace zarkel::base {

// poll() events of a connection whose peer closed or half-closed it: with
// POLLRDHUP where the system has it, else only the hang-up and error.
#ifdef POLLRDHUP
inline constexpr short kPollPeerGone = POLLRDHUP | POLLHUP | POLLERR;
#else
inline constexpr short kPollPeerGone = POLLHUP | POLLERR;
#endif

// Accept or Dial on a closed listener or connection:
// "use of closed network connection".
extern const Error ErrClosed;

// A source of connections. Implementations: TCP here; the userspace network
// stack hands out its own.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection and returns its descriptor, which the
  // caller owns. After Close it fails with ErrClosed.
  virtual Result<int> Accept() = 0;
  // Wakes a blocked Accept and refuses further ones; the socket itself is
  // released by the destructor. Safe from any thread.
  virtual void Close() = 0;
  // The bound address as "host:port".
  virtual std::string Addr() const = 0;
};

// Accept failures that pass: the process or the system is out of
// descriptors or memory for now, or the kernel handed on a network error of
// the new connection (accept(2) says to treat those like EAGAIN). Any other
// failure (a listener shut down or closed under its user) is for good.
bool TemporaryAcceptError(const Error& err);

// Listens on "host:port" (IPv4 or bracketed IPv6 literal; port 0 picks one).
// With a device name (Linux), only connections arriving through that
// interface are accepted (SO_BINDTODEVICE).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address,
                                            std::string_view device = {});

// Connects to "host:port" (IP literals only), giving up when ctx ends.
Result<int> DialTCP(const Context& ctx, std::string_view address);

// "host:port" and "[v6]:port" into host and port; errors on a missing or
// bad port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
// The reverse; IPv6 hosts get brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

// The local and the remote address of a connected socket as "host:port".
std::string LocalAddr(int fd);
std::string RemoteAddr(int fd);

// The address in an AF_INET or AF_INET6 socket address, as the kernel wrote
// it (IPv4-mapped stays IPv6); an invalid AddrPort for any other family.
AddrPort FromSockaddr(const sockaddr_storage& ss);
// Fills *ss (zeroed first) for a socket of the given family and returns its
// length. AF_INET6 carries IPv4 as ::ffff:a.b.c.d; AF_INET takes IPv4 and
// IPv4-mapped addresses and returns 0 for anything else (IPv6, invalid).
socklen_t ToSockaddr(const AddrPort& a, int family, sockaddr_storage* ss);

}  // namespace zarkel::base

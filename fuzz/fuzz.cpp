/*
 * Cuts inputs at a separator, confines the process to a private network and carries one request to
 * a server inside it. IsolateNetwork has to run before a target opens sockets or starts threads,
 * because unshare moves only the calling thread and existing sockets stay in the old namespace.
 * Exchange reports a failed connect as an empty answer and a failed read as a shortened one.
 */
#include "fuzz/fuzz.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/fd.h"
#include "internal/base/net.h"

namespace zarkel::fuzz {

std::string_view Input::Until(char sep) {
  std::string_view all(reinterpret_cast<const char*>(data_), size_);
  size_t at = all.find(sep);
  if (at == std::string_view::npos) return Rest();
  std::string_view out = Take(at);
  // Skips the separator: "ab,cd" cut at a comma gives "ab" and leaves "cd".
  Byte();
  return out;
}

void IsolateNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without privilege the first call fails; a new user namespace then grants the right to make
    // the network one.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "fuzz: cannot make a network namespace: %s\n", std::strerror(errno));
      std::abort();
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // In a new namespace lo starts down; reading the flags first keeps the others as they were.
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
      std::fprintf(stderr, "fuzz: cannot bring up lo: %s\n", std::strerror(errno));
      std::abort();
    }
    ::close(s);
  });
}

std::string Exchange(const std::string& addr, std::string_view request) {
  auto fd = base::DialTCP(base::Context(), addr);
  if (!fd) return {};
  base::UniqueFD conn(*fd);
  // Applies to each send or recv on its own, not to the whole exchange.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!request.empty()) {
    ssize_t n = ::send(conn.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send still leads on to the read, since a server may answer before it has taken the
    // whole request.
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(conn.Get(), SHUT_WR);
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace zarkel::fuzz

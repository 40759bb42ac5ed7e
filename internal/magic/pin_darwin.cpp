#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/magic/socket.h"

namespace zarkel::magic {

// Both options are always tried: the one socket carries IPv4 and IPv6.
base::Error pinToInterface(int fd, uint32_t index) {
  int value = static_cast<int>(index);
  base::Error v4, v6;
  if (::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof(value)) != 0) {
    v4 = base::Errno("setsockopt IP_BOUND_IF", "", errno);
  }
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &value, sizeof(value)) != 0) {
    v6 = base::Errno("setsockopt IPV6_BOUND_IF", "", errno);
  }
  if (v4 && v6) return base::Join({v4, v6});
  return {};
}

}  // namespace zarkel::magic

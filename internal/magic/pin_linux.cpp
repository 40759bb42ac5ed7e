/*
 * Passes the interface index, zero included, to the kernel in one socket option and returns a
 * failed call's errno as the error.
 */
#include <sys/socket.h>

#include <cerrno>

#include "internal/magic/socket.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace zarkel::magic {

base::Error pinToInterface(int fd, uint32_t index) {
  int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) != 0) {
    return base::Errno("setsockopt SO_BINDTOIFINDEX", "", errno);
  }
  return {};
}

}  // namespace zarkel::magic

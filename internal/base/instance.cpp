/*
 * Takes a non-blocking exclusive flock on a file and leaves its descriptor open, since closing it
 * would drop the lock.
 */
#include "internal/base/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"

namespace zarkel::base {

std::optional<int> LockInstance(const std::string& dir, const std::string& name) {
  (void)MkdirAll(dir, 0700);
  std::string path = JoinPath(dir, name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    return -1;
  }
  return fd;
}

}  // namespace zarkel::base

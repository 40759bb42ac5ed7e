/*
 * Closes owned descriptors, wakes a poll loop through a kernel object, and pushes whole buffers
 * out despite short writes and signals. Open must succeed before Raise or Drain has a descriptor
 * to work on; Raise then makes the read end readable and Drain empties it. The write loops report
 * failure as a plain errno value, not as an Error.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cstdint>

#include <cerrno>

namespace zarkel::base {

void UniqueFD::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WakePipe::Open() {
#ifdef __linux__
  read_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!read_) return Errno("eventfd", "", errno);
#else
  int p[2];
  if (::pipe(p) != 0) return Errno("pipe", "", errno);
  read_.Reset(p[0]);
  write_.Reset(p[1]);
  for (int fd : p) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      // Reset calls close, which may overwrite errno, so the code from fcntl is kept first.
      int e = errno;
      read_.Reset();
      write_.Reset();
      return Errno("pipe", "", e);
    }
  }
#endif
  return {};
}

void WakePipe::Raise() const {
  // A signal handler may run this between a call and its errno check in the interrupted code.
  int saved = errno;
  // A full counter or pipe is already readable.
#ifdef __linux__
  uint64_t one = 1;
  while (::write(read_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
#else
  char one = 1;
  while (::write(write_.Get(), &one, 1) < 0 && errno == EINTR) {
  }
#endif
  errno = saved;
}

void WakePipe::Drain() const {
  uint64_t sink[8];
  for (;;) {
    ssize_t n = ::read(read_.Get(), sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
#ifdef __linux__
    return;  // one read empties the counter
#else
    // One read takes at most 64 bytes, so the loop goes on until the pipe is empty (EAGAIN).
    if (n <= 0) return;
#endif
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int SendAll(int fd, std::string_view data) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // macOS: the socket carries SO_NOSIGPIPE
#endif
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace zarkel::base

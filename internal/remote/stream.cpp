/*
 * Moves bytes over a connected socket and hides its partial transfers. A single Read may return
 * less than asked, so ReadFull repeats it until the buffer is full, while Write loops by itself.
 * Calls interrupted by a signal are retried; other failures become errors that carry the peer's
 * address.
 */
#include "internal/remote/stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "internal/base/net.h"

// macOS has no MSG_NOSIGNAL; SO_NOSIGPIPE on the socket does the same there.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace zarkel::remote {

const base::Error ErrEOF = base::NewError("EOF");
const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

base::Error ReadFull(ByteReader& in, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = in.Read(buf.subspan(got));
    if (!n) return n.error();
    // For a 5-byte buf, an end after 0 bytes gives ErrEOF and after 3 gives ErrUnexpectedEOF.
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

SocketStream::SocketStream(int fd) : fd_(fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

base::Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Saved first, because looking up the address may overwrite errno.
    int code = errno;
    return std::unexpected(base::Errno("read", base::RemoteAddr(fd_), code));
  }
}

base::Error SocketStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return base::Errno("write", base::RemoteAddr(fd_), code);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zarkel::remote

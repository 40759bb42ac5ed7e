/*
 * Gives the UDP socket code one set of functions with two bodies, chosen at compile time by
 * platform. Messages move through the caller's array in place, and a returned count covers a
 * prefix of it, so entries past the count were not transferred. Segment sizes travel as control
 * messages: SetSegmentSize writes one into a header before SendMessages, and SegmentSize looks for
 * one after ReceiveMessages. The tuning calls ignore failure, while the others report it.
 */
#include "internal/wg/udp_platform.h"

#include <fcntl.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace zarkel::wg {

#ifdef __linux__

bool SegmentationBuilt() { return true; }

base::Result<base::UniqueFD> NewUDPSocket(int family) {
  base::UniqueFD fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(base::Errno("socket", "", errno));
  return fd;
}

base::Error SetSocketMark(int fd, uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::Errno("setsockopt SO_MARK", "", errno);
  }
  return {};
}

void EnableCoalescing(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

void GrowSocketBuffers(int fd, int size) {
  // FORCE needs CAP_NET_ADMIN; the plain option is capped by the system's
  // maximum but never fails for that.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size,
                   sizeof size);
    }
  }
}

int ReceiveMessages(int fd, Message* msgs, unsigned n) {
  int got = ::recvmmsg(fd, msgs, n, MSG_DONTWAIT, nullptr);
  return got < 0 ? -errno : got;
}

int SendMessages(int fd, Message* msgs, unsigned n) {
  int put = ::sendmmsg(fd, msgs, n, MSG_DONTWAIT);
  return put < 0 ? -errno : put;
}

void SetSegmentSize(msghdr& hdr, char* cmsg, uint16_t size) {
  hdr.msg_control = cmsg;
  // Must be set before CMSG_FIRSTHDR, which returns null when the control length cannot hold a
  // header.
  hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
  cmsghdr* c = CMSG_FIRSTHDR(&hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, so the kernel sees exactly
  // two bytes of payload.
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

size_t SegmentSize(msghdr& hdr) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      // The kernel delivers the UDP_GRO size as an int, unlike the uint16_t that UDP_SEGMENT
      // takes.
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<size_t>(size);
    }
  }
  return 0;
}

#else

bool SegmentationBuilt() { return false; }

base::Result<base::UniqueFD> NewUDPSocket(int family) {
  base::UniqueFD fd(::socket(family, SOCK_DGRAM, 0));
  if (!fd) return std::unexpected(base::Errno("socket", "", errno));
  if (::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(base::Errno("fcntl", "", errno));
  }
  return fd;
}

// Reports success for any mark, so callers cannot tell from the result that none was set.
base::Error SetSocketMark(int, uint32_t) { return {}; }

void EnableCoalescing(int) {}

void GrowSocketBuffers(int fd, int size) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// One message per call until the first that would block; -errno when the
// first fails.
template <class Call>
int EachMessage(Message* msgs, unsigned n, Call call) {
  unsigned done = 0;
  while (done < n) {
    ssize_t len = call(&msgs[done].msg_hdr);
    if (len < 0) {
      // If two messages went through and the third fails, the result is 2 and that errno is
      // dropped.
      if (done > 0) break;
      return -errno;
    }
    // An empty datagram gives a length of 0 and still counts as a message, not as an end of input.
    msgs[done++].msg_len = static_cast<unsigned int>(len);
  }
  return static_cast<int>(done);
}

int ReceiveMessages(int fd, Message* msgs, unsigned n) {
  return EachMessage(msgs, n, [fd](msghdr* h) { return ::recvmsg(fd, h, MSG_DONTWAIT); });
}

int SendMessages(int fd, Message* msgs, unsigned n) {
  return EachMessage(msgs, n, [fd](msghdr* h) { return ::sendmsg(fd, h, MSG_DONTWAIT); });
}

void SetSegmentSize(msghdr&, char*, uint16_t) {}

size_t SegmentSize(msghdr&) { return 0; }

#endif

}  // namespace zarkel::wg

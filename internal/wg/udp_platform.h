// What the standard bind's sockets need of the system, on each platform:
// Linux moves many datagrams per call (recvmmsg/sendmmsg), segments and
// coalesces runs of them (UDP GSO/GRO) and marks sockets for routing
// (SO_MARK); elsewhere a message is one datagram and one call, and there
// are no marks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::wg {

#ifdef __linux__
using Message = ::mmsghdr;
#else
// A message header and the bytes it moved, as the batched calls fill it.
struct Message {
  msghdr msg_hdr;
  unsigned int msg_len;
};
#endif

// Room for the control message that carries a segment size.
inline constexpr size_t kSegmentCmsgSpace = CMSG_SPACE(sizeof(int));

// Whether UDP segmentation can be asked for at all.
bool SegmentationBuilt();

// A UDP socket of `family`, close-on-exec and non-blocking.
base::Result<base::UniqueFD> NewUDPSocket(int family);
// Marks the socket's packets for routing (0 clears the mark); where there
// are no marks, nothing is done.
base::Error SetSocketMark(int fd, uint32_t mark);
// Lets runs of datagrams from one sender arrive as one buffer, where the
// kernel can (a kernel without it just says no).
void EnableCoalescing(int fd);
// Socket buffers of `size` bytes, beyond the system's maximum where the
// process may.
void GrowSocketBuffers(int fd, int size);

// Receives up to n messages without blocking (each msg_len set); returns
// how many, or -errno.
int ReceiveMessages(int fd, Message* msgs, unsigned n);
// Sends up to n messages without blocking; returns how many went, or
// -errno when none did.
int SendMessages(int fd, Message* msgs, unsigned n);

// Asks for `hdr`'s data to be sent as datagrams of `size` bytes (the last
// may be shorter), with a control message in `cmsg` (kSegmentCmsgSpace
// bytes). Only where SegmentationBuilt.
void SetSegmentSize(msghdr& hdr, char* cmsg, uint16_t size);
// The size a received coalesced buffer splits into, or 0 when it is one
// datagram.
size_t SegmentSize(msghdr& hdr);

}  // namespace zarkel::wg

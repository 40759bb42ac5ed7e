// Batched datagram I/O of the standard bind: many datagrams per system
// call (see udp_platform.h) and, where the kernel offers it, UDP
// segmentation (a run of datagrams travels the stack as one buffer) and its
// receive twin GRO (a run arrives as one buffer and is split here).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/wg/bind_std.h"
#include "internal/wg/udp_platform.h"

namespace zarkel::wg {

// Per-thread headers for one batched send.
struct SendBatch {
  using Cmsg = std::array<char, kSegmentCmsgSpace>;
  std::vector<Message> msgs;
  std::vector<iovec> iovs;
  std::vector<size_t> covers;  // packets per message
  std::vector<Cmsg> cmsgs;

  // Fills msgs with the messages sending (a prefix of) packets to `to`;
  // with gso, runs of equal-sized datagrams (the last may be shorter) share
  // one message. Returns the message count; covers[i] is how many packets
  // message i carries. `to` must outlive the send.
  size_t Group(std::span<const std::span<const uint8_t>> packets, bool gso, sockaddr_storage* to,
               socklen_t to_len);
};

// The receiving state of one socket's receive function: buffers large
// enough for coalesced datagrams, and what of them is not yet handed out.
// One thread at a time.
class Receiver {
 public:
  Receiver();

  // Hands out datagrams already read: copies them into bufs (splitting
  // coalesced ones at their segment size), sets sizes and eps. Returns how
  // many; 0 when nothing is left.
  size_t Drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
               std::span<EndpointPtr> eps);
  // One non-blocking batched receive on fd. Returns the number of messages read,
  // or -errno.
  int Fill(int fd);

 private:
  static constexpr size_t kBuffers = 16;
  static constexpr size_t kBufferSize = 65536;
  using Cmsg = std::array<char, kSegmentCmsgSpace>;

  std::vector<uint8_t> storage_;
  std::array<Message, kBuffers> msgs_{};
  std::array<iovec, kBuffers> iovs_{};
  std::array<sockaddr_storage, kBuffers> addrs_{};
  std::array<Cmsg, kBuffers> cmsgs_{};
  std::array<size_t, kBuffers> segment_{};  // split size of each message
  size_t got_ = 0;                          // messages read by the last Fill
  size_t next_ = 0;                         // the message being handed out
  size_t offset_ = 0;                       // and how far into it
  // A burst nearly always comes from one peer: its endpoint is reused
  // rather than allocated per datagram.
  std::shared_ptr<const StdEndpoint> last_;
};

}  // namespace zarkel::wg

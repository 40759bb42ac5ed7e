// Batched datagram I/O of the standard bind: many datagrams per system
// call (see udp_platform.h) and, where the kernel offers it, UDP
// segmentation (a run of datagrams travels the stack as one buffer) and its
// receive twin GRO (a run arrives as one buffer and is split here).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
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

  // Sends every packet to `to` on the non-blocking fd, runs of them as one
  // segmented message while `gso` holds; a kernel or route without UDP
  // segmentation clears it for good and the rest go as plain datagrams.
  // When the socket's buffer is full, `wait` blocks until there is room (an
  // error of it ends the send and is returned). A failed send returns
  // Errno(op, dst, code).
  base::Error SendAll(int fd, std::span<const std::span<const uint8_t>> packets,
                      sockaddr_storage* to, socklen_t to_len, std::atomic<bool>& gso,
                      const std::function<base::Error()>& wait, std::string_view op,
                      const base::AddrPort& dst);
};

// Datagrams read many per call, with the runs the kernel coalesced (GRO)
// split back at their segment size. One thread at a time.
class BatchReader {
 public:
  BatchReader();

  // One non-blocking batched receive on fd, in place of what was read
  // before. Returns the number of messages read, or -errno.
  int Fill(int fd);
  // The next datagram read and not yet handed out, and its source; false
  // when none is left. Valid until the next Fill.
  bool Next(std::span<const uint8_t>& data, const sockaddr_storage*& from);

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
};

// The receiving state of one socket's receive function: what is read and
// not yet handed out. One thread at a time.
class Receiver {
 public:
  // Hands out datagrams already read: copies them into bufs, sets sizes
  // and eps. Returns how many; 0 when nothing is left.
  size_t Drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
               std::span<EndpointPtr> eps);
  // One non-blocking batched receive on fd. Returns the number of messages
  // read, or -errno.
  int Fill(int fd) { return reader_.Fill(fd); }

 private:
  BatchReader reader_;
  // A burst nearly always comes from one peer: its endpoint is reused
  // rather than allocated per datagram.
  std::shared_ptr<const StdEndpoint> last_;
};

}  // namespace zarkel::wg

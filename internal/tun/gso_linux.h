// Splitting what a Linux TUN with IFF_VNET_HDR hands out into plain packets.
//
// With TCP segmentation offload on, the kernel gives the TUN one TCP
// "super-packet" of up to 64 KiB where it would have sent dozens of
// MTU-sized ones, and leaves checksums for the device to complete. One
// read() then carries a whole burst; the Segmenter turns it back into the
// packets the wire needs, each with its own IP and TCP header and a full
// checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace zarkel::tun {

// struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include (a
// member there is named `class`). Fields in host byte order, as the TUN
// device uses them by default.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

class Segmenter {
 public:
  // Takes a packet as read (without its virtio header) and that header. The
  // packet must stay alive and unchanged while segments are written. Errors
  // for what the device cannot split (UDP fragmentation offload, IP options
  // the checksum area does not cover, truncated headers).
  base::Error Reset(const virtio_net_hdr& hdr, std::span<const uint8_t> packet);
  // How many packets Reset's packet becomes (1 when it is not a GSO packet).
  size_t Count() const { return count_; }
  // Writes packet i (below Count) to out, checksums complete. Returns its
  // length; an error when out is too small.
  base::Result<size_t> Write(size_t i, std::span<uint8_t> out) const;

 private:
  virtio_net_hdr hdr_{};
  std::span<const uint8_t> packet_;
  bool gso_ = false;
  bool v4_ = false;
  size_t l4_ = 0;       // start of the TCP header (csum_start)
  size_t headers_ = 0;  // IP and TCP headers together
  size_t mss_ = 0;      // payload bytes per segment
  size_t count_ = 0;
};

// Ones' complement sum of data, folded to 16 bits, added to `sum` (not
// inverted).
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace zarkel::tun

namespace zarkel::tun {

// The other direction: consecutive TCP segments of one flow become one
// super-packet, so the kernel's TCP stack takes a burst in one pass (what
// GRO does for a network card).
//
// Run() tells how many packets from `start` on may be merged; Build() makes
// the super-packet and its virtio header. A run of one is written as it is.
class Coalescer {
 public:
  // The end of the run of packets (bufs[i] from offset on) that starts at
  // `start`: at least start + 1.
  static size_t Run(std::span<const std::span<uint8_t>> bufs, size_t offset, size_t start);
  // Merges bufs[start, end) (a run from Run) into out, which needs room for
  // 65535 bytes; sets hdr for the write. Returns the super-packet's length.
  static size_t Build(std::span<const std::span<uint8_t>> bufs, size_t offset, size_t start,
                      size_t end, std::span<uint8_t> out, virtio_net_hdr& hdr);
};

}  // namespace zarkel::tun

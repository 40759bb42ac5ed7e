#include "internal/tun/gso_linux.h"

#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace zarkel::tun {
namespace {

constexpr uint8_t kTCPFin = 0x01, kTCPPsh = 0x08, kTCPCwr = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  // A ones' complement sum does not depend on byte order (RFC 1071): add
  // the data as native 64-bit words, each as its two 32-bit halves, and
  // turn the folded result into network order once at the end. The
  // accumulator cannot overflow below 2^34 bytes.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a = 0, b = 0;
  auto add = [](uint64_t& acc, const uint8_t* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  };
  for (; n >= 16; p += 16, n -= 16) {
    add(a, p);
    add(b, p + 8);
  }
  if (n > 0) {
    // The tail starts at an even offset, so it lines up as a word would.
    uint8_t tail[16] = {};
    std::memcpy(tail, p, n);
    add(a, tail);
    add(b, tail + 8);
  }
  uint64_t acc = a + b;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  if constexpr (std::endian::native == std::endian::little) {
    acc = ((acc & 0xff) << 8) | (acc >> 8);
  }
  acc += sum;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint32_t>(acc);
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

base::Error Segmenter::Reset(const virtio_net_hdr& hdr, std::span<const uint8_t> packet) {
  hdr_ = hdr;
  packet_ = packet;
  count_ = 0;
  uint8_t type = hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  gso_ = type != VIRTIO_NET_HDR_GSO_NONE;
  if (!gso_) {
    if ((hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        (size_t{hdr.csum_start} + hdr.csum_offset + 2 > packet.size())) {
      return base::NewError("tun: checksum offset beyond the packet");
    }
    count_ = 1;
    return {};
  }
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6) {
    return base::Errorf("tun: unsupported offload type {}", type);
  }
  v4_ = type == VIRTIO_NET_HDR_GSO_TCPV4;
  l4_ = hdr.csum_start;
  size_t ip_len = v4_ ? 20 : 40;
  if (packet.empty() || (packet[0] >> 4) != (v4_ ? 4 : 6) || l4_ < ip_len ||
      packet.size() < l4_ + 20) {
    return base::NewError("tun: malformed offload packet");
  }
  if (v4_ && size_t{(packet[0] & 0x0fu) * 4u} != l4_) {
    return base::NewError("tun: offload packet with a gap before TCP");
  }
  // Every segment gets a copy of the TCP header and Write rewrites its
  // sequence number, flags and checksum: the header must be whole.
  const size_t tcp_len = (packet[l4_ + 12] >> 4) * 4u;
  headers_ = l4_ + tcp_len;
  mss_ = hdr.gso_size;
  if (tcp_len < 20 || headers_ > packet.size() || mss_ == 0) {
    return base::NewError("tun: malformed offload packet");
  }
  size_t payload = packet.size() - headers_;
  count_ = std::max<size_t>(1, (payload + mss_ - 1) / mss_);
  return {};
}

base::Result<size_t> Segmenter::Write(size_t i, std::span<uint8_t> out) const {
  if (!gso_) {
    if (out.size() < packet_.size()) {
      return std::unexpected(base::Errorf("tun: packet of {} bytes does not fit a buffer of {}",
                                          packet_.size(), out.size()));
    }
    std::memcpy(out.data(), packet_.data(), packet_.size());
    if (hdr_.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      size_t at = size_t{hdr_.csum_start} + hdr_.csum_offset;
      uint16_t sum = ChecksumFold(
          ChecksumAdd(out.subspan(hdr_.csum_start, packet_.size() - hdr_.csum_start), 0));
      Put16(out.data() + at, static_cast<uint16_t>(~sum));
    }
    return packet_.size();
  }

  size_t payload_total = packet_.size() - headers_;
  size_t start = i * mss_;
  size_t len = std::min(mss_, payload_total - std::min(payload_total, start));
  size_t size = headers_ + len;
  if (out.size() < size) {
    return std::unexpected(
        base::Errorf("tun: segment of {} bytes does not fit a buffer of {}", size, out.size()));
  }
  uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + headers_ + start, len);

  if (v4_) {
    Put16(p + 2, static_cast<uint16_t>(size));
    Put16(p + 4, static_cast<uint16_t>(Get16(p + 4) + i));  // each segment its own id
    Put16(p + 10, 0);
    Put16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p, l4_}, 0))));
  } else {
    Put16(p + 4, static_cast<uint16_t>(size - 40));
  }
  uint8_t* tcp = p + l4_;
  Put32(tcp + 4, Get32(tcp + 4) + static_cast<uint32_t>(start));
  bool last = i + 1 == count_;
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
  if (i != 0) tcp[13] &= static_cast<uint8_t>(~kTCPCwr);

  // The pseudo-header: addresses, protocol and TCP length.
  size_t tcp_len = size - l4_;
  uint32_t sum = v4_ ? ChecksumAdd({p + 12, 8}, 0) : ChecksumAdd({p + 8, 32}, 0);
  sum += IPPROTO_TCP + static_cast<uint32_t>(tcp_len);
  Put16(tcp + 16, 0);
  sum = ChecksumAdd({tcp, tcp_len}, sum);
  Put16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
  return size;
}

}  // namespace zarkel::tun

namespace zarkel::tun {
namespace {

constexpr uint8_t kTCPAck = 0x10;
constexpr size_t kMaxSuperPacket = 65535;

// The parts of a packet that decide whether it can join a run.
struct TCPView {
  bool ok = false;
  bool v4 = false;
  size_t l4 = 0;       // start of TCP
  size_t headers = 0;  // IP + TCP
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// Only plain TCP data segments qualify: no IP options or fragments, no IPv6
// extension headers, ACK with or without PSH and nothing else.
TCPView View(std::span<const uint8_t> p) {
  TCPView v;
  if (p.size() < 20) return v;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != IPPROTO_TCP || Get16(p.data() + 2) != p.size()) return v;
    if (Get16(p.data() + 6) & 0x3fff) return v;  // MF or a fragment offset
    v.v4 = true;
    v.l4 = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || p[6] != IPPROTO_TCP || Get16(p.data() + 4) + 40u != p.size()) return v;
    v.l4 = 40;
  } else {
    return v;
  }
  if (p.size() < v.l4 + 20) return v;
  const uint8_t* tcp = p.data() + v.l4;
  v.headers = v.l4 + (tcp[12] >> 4) * 4u;
  if (v.headers < v.l4 + 20 || v.headers > p.size()) return v;
  v.flags = tcp[13];
  if ((v.flags & ~kTCPPsh) != kTCPAck) return v;
  v.payload = p.size() - v.headers;
  v.seq = Get32(tcp + 4);
  v.ok = v.payload > 0;
  return v;
}

// Same flow and same everything a merged header would have to choose
// between: IP header except length, id and checksum; TCP header except
// sequence number, flags and checksum (options included).
bool SameHeaders(std::span<const uint8_t> a, std::span<const uint8_t> b, const TCPView& v) {
  if (v.v4) {
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8]) return false;  // tos, DF, ttl
    if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;
  } else if (std::memcmp(a.data(), b.data(), 4) != 0 || a[7] != b[7] ||
             std::memcmp(a.data() + 8, b.data() + 8, 32) != 0) {
    return false;
  }
  const uint8_t* ta = a.data() + v.l4;
  const uint8_t* tb = b.data() + v.l4;
  return std::memcmp(ta, tb, 4) == 0 &&                              // ports
         std::memcmp(ta + 8, tb + 8, 5) == 0 &&                      // ack, data offset
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&                    // window
         std::memcmp(ta + 18, tb + 18, v.headers - v.l4 - 18) == 0;  // urgent, options
}

}  // namespace

size_t Coalescer::Run(std::span<const std::span<uint8_t>> bufs, size_t offset, size_t start) {
  auto packet = [&](size_t i) -> std::span<const uint8_t> {
    return bufs[i].size() < offset ? std::span<const uint8_t>() : bufs[i].subspan(offset);
  };
  std::span<const uint8_t> first = packet(start);
  TCPView head = View(first);
  size_t end = start + 1;
  if (!head.ok || (head.flags & kTCPPsh)) return end;
  const size_t mss = head.payload;
  size_t total = first.size();
  uint32_t next_seq = head.seq + static_cast<uint32_t>(mss);
  for (; end < bufs.size(); end++) {
    std::span<const uint8_t> p = packet(end);
    TCPView v = View(p);
    if (!v.ok || v.v4 != head.v4 || v.headers != head.headers || v.seq != next_seq ||
        v.payload > mss || total + v.payload > kMaxSuperPacket || !SameHeaders(first, p, head)) {
      break;
    }
    total += v.payload;
    next_seq += static_cast<uint32_t>(v.payload);
    // A short segment or a push ends the burst, as it would on the wire.
    if (v.payload < mss || (v.flags & kTCPPsh)) {
      end++;
      break;
    }
  }
  return end;
}

size_t Coalescer::Build(std::span<const std::span<uint8_t>> bufs, size_t offset, size_t start,
                        size_t end, std::span<uint8_t> out, virtio_net_hdr& hdr) {
  std::span<const uint8_t> first = bufs[start].subspan(offset);
  TCPView head = View(first);
  uint8_t* p = out.data();
  std::memcpy(p, first.data(), first.size());
  size_t size = first.size();
  uint8_t flags = head.flags;
  for (size_t i = start + 1; i < end; i++) {
    std::span<const uint8_t> q = bufs[i].subspan(offset);
    std::memcpy(p + size, q.data() + head.headers, q.size() - head.headers);
    size += q.size() - head.headers;
    flags |= q[head.l4 + 13] & kTCPPsh;
  }
  if (head.v4) {
    Put16(p + 2, static_cast<uint16_t>(size));
    Put16(p + 10, 0);
    Put16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p, 20}, 0))));
  } else {
    Put16(p + 4, static_cast<uint16_t>(size - 40));
  }
  uint8_t* tcp = p + head.l4;
  tcp[13] = flags;
  // The kernel completes the checksum from the pseudo-header sum left in
  // the field (NEEDS_CSUM), as for its own outgoing super-packets.
  uint32_t sum = head.v4 ? ChecksumAdd({p + 12, 8}, 0) : ChecksumAdd({p + 8, 32}, 0);
  sum += IPPROTO_TCP + static_cast<uint32_t>(size - head.l4);
  Put16(tcp + 16, ChecksumFold(sum));

  hdr = {};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.gso_type = head.v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  hdr.hdr_len = static_cast<uint16_t>(head.headers);
  hdr.gso_size = static_cast<uint16_t>(head.payload);
  hdr.csum_start = static_cast<uint16_t>(head.l4);
  hdr.csum_offset = 16;
  return size;
}

}  // namespace zarkel::tun

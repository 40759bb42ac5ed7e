/*
 * Moves UDP datagrams in batches between packet spans and a socket, joining runs into segmented
 * messages on the way out and splitting coalesced ones on the way in. SendAll has Group build
 * headers for the packets still left, sends them and repeats until none remain. On the receive
 * side Fill reads up to 16 messages, Next cuts them into datagrams, and Drain copies those to the
 * caller with their endpoint. A Fill discards whatever the previous one left, so Drain has to
 * return 0 before the next Fill.
 */
#include "internal/wg/bind_std_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/net.h"

namespace zarkel::wg {
namespace {

// Limits of the kernel's UDP segmentation.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentBytes = 65000;

// The family is checked before the address is read, so As4 and As16 are asked only of an address
// of that family.
bool SameSource(const StdEndpoint& ep, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!ep.addr().Is4() || ntohs(sin->sin_port) != ep.port()) return false;
    auto b = ep.addr().As4();
    return std::memcmp(&sin->sin_addr, b.data(), 4) == 0;
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (!ep.addr().Is6() || ntohs(sin6->sin6_port) != ep.port()) return false;
  auto b = ep.addr().As16();
  return std::memcmp(&sin6->sin6_addr, b.data(), 16) == 0;
}

std::shared_ptr<const StdEndpoint> FromSockaddr(const sockaddr_storage& ss) {
  // The IPv6 socket is IPv6 only: no IPv4-mapped sources come here.
  base::AddrPort a = base::FromSockaddr(ss);
  return std::make_shared<StdEndpoint>(a.addr, a.port);
}

}  // namespace

// Messages point into iovs and cmsgs, so the vectors grow before any pointer is taken and must
// stay untouched until the send is done. With segmentation on, sizes 1000, 1000, 300, 1000 become
// two messages, covering three packets and one.
size_t SendBatch::Group(std::span<const std::span<const uint8_t>> packets, bool gso,
                        sockaddr_storage* to, socklen_t to_len) {
  size_t n = std::min(packets.size(), StdBind::kBatchSize);
  if (msgs.size() < n) {
    msgs.resize(n);
    iovs.resize(n);
    covers.resize(n);
    cmsgs.resize(n);
  }
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    const size_t seg = packets[i].size();
    size_t j = i + 1;
    if (gso && SegmentationBuilt()) {
      size_t bytes = seg;
      // Packets of 1400 bytes stop at 46 (64400 bytes), because a 47th would pass kMaxSegmentBytes
      // before kMaxSegments is reached.
      while (j < n && j - i < kMaxSegments && packets[j].size() <= seg &&
             bytes + packets[j].size() <= kMaxSegmentBytes) {
        bytes += packets[j].size();
        if (packets[j++].size() < seg) break;  // a shorter one ends the run
      }
    }
    for (size_t k = i; k < j; k++) {
      iovs[k] = {const_cast<uint8_t*>(packets[k].data()), packets[k].size()};
    }
    Message& msg = msgs[m];
    msg = {};
    msg.msg_hdr.msg_name = to;
    msg.msg_hdr.msg_namelen = to_len;
    msg.msg_hdr.msg_iov = &iovs[i];
    msg.msg_hdr.msg_iovlen = j - i;
    if (j - i > 1) SetSegmentSize(msg.msg_hdr, cmsgs[m].data(), static_cast<uint16_t>(seg));
    covers[m++] = j - i;
    i = j;
  }
  return m;
}

base::Error SendBatch::SendAll(int fd, std::span<const std::span<const uint8_t>> packets,
                               sockaddr_storage* to, socklen_t to_len, std::atomic<bool>& gso,
                               const std::function<base::Error()>& wait, std::string_view op,
                               const base::AddrPort& dst) {
  size_t sent = 0;
  while (sent < packets.size()) {
    bool use_gso = gso.load(std::memory_order_relaxed);
    size_t m = Group(packets.subspan(sent), use_gso, to, to_len);
    int put = SendMessages(fd, msgs.data(), static_cast<unsigned>(m));
    if (put < 0) {
      const int code = -put;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        if (auto err = wait()) return err;
        continue;
      }
      // A kernel or a route without UDP segmentation: plain datagrams
      // from now on.
      if (use_gso && (code == EIO || code == EINVAL || code == ENOPROTOOPT)) {
        // The retry regroups the same packets one per message. If the same error comes back,
        // use_gso is false by then and the error is returned instead of retried.
        gso.store(false, std::memory_order_relaxed);
        continue;
      }
      return base::Errno(std::string(op), dst.String(), code);
    }
    // The kernel may take fewer messages than offered. If covers is 3, 1 and only the first
    // message went, sent grows by 3 and the next round regroups from the fourth packet.
    for (int k = 0; k < put; k++) sent += covers[k];
  }
  return {};
}

BatchReader::BatchReader() : storage_(kBuffers * kBufferSize) {}

bool BatchReader::Next(std::span<const uint8_t>& data, const sockaddr_storage*& from) {
  while (next_ < got_) {
    const Message& m = msgs_[next_];
    const size_t len = m.msg_len;
    // A datagram longer than the buffer is not one anyone can use.
    if ((m.msg_hdr.msg_flags & MSG_TRUNC) || offset_ >= len) {
      next_++;
      offset_ = 0;
      continue;
    }
    // A message of 2300 bytes with a split size of 1000 comes out as 1000, 1000 and 300 over three
    // calls; the call after that finds offset_ at the end and moves on.
    const size_t chunk = std::min(segment_[next_], len - offset_);
    data = {storage_.data() + next_ * kBufferSize + offset_, chunk};
    from = &addrs_[next_];
    offset_ += chunk;
    return true;
  }
  return false;
}

int BatchReader::Fill(int fd) {
  for (size_t i = 0; i < kBuffers; i++) {
    iovs_[i] = {storage_.data() + i * kBufferSize, kBufferSize};
    Message& m = msgs_[i];
    // The kernel writes lengths and flags back into these headers, so each one is rebuilt before
    // every receive.
    m = {};
    m.msg_hdr.msg_name = &addrs_[i];
    m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    m.msg_hdr.msg_iov = &iovs_[i];
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = cmsgs_[i].data();
    m.msg_hdr.msg_controllen = cmsgs_[i].size();
  }
  // Reset before the receive, so that after a failed one Next finds nothing rather than stale
  // messages.
  got_ = next_ = offset_ = 0;
  int got = ReceiveMessages(fd, msgs_.data(), kBuffers);
  if (got < 0) return got;
  for (int i = 0; i < got; i++) {
    // Without a coalescing note the message is one datagram.
    const size_t seg = SegmentSize(msgs_[i].msg_hdr);
    segment_[i] = seg > 0 ? seg : std::max<size_t>(msgs_[i].msg_len, 1);
  }
  got_ = static_cast<size_t>(got);
  return got;
}

size_t Receiver::Drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<EndpointPtr> eps) {
  const size_t n = std::min({bufs.size(), sizes.size(), eps.size()});
  size_t out = 0;
  std::span<const uint8_t> data;
  const sockaddr_storage* from = nullptr;
  // The room check comes first: Next consumes what it returns, so calling it with no slot free
  // would lose a datagram.
  while (out < n && reader_.Next(data, from)) {
    // A datagram too large for its buffer is dropped, and the slot goes to the next one.
    if (bufs[out].size() < data.size()) continue;
    // A new source replaces last_ and never alters the old endpoint, which earlier eps entries may
    // still share.
    if (!last_ || !SameSource(*last_, *from)) last_ = FromSockaddr(*from);
    std::memcpy(bufs[out].data(), data.data(), data.size());
    sizes[out] = data.size();
    eps[out] = last_;
    out++;
  }
  return out;
}

}  // namespace zarkel::wg

/*
 * Parses, verifies, rewrites and builds raw IPv4 packets in byte buffers. ParseIPv4 checks the
 * lengths and returns a view of copied fields; the checksum, rewrite and reset functions index the
 * buffer by that view, so it must come from the same bytes. Rewrites patch checksums from the old
 * and new words, while the builders sum from scratch. Addresses and ports stay in network order
 * and move by memcpy.
 */
#include "internal/netstack/packet.h"

#include <algorithm>
#include <cstring>

namespace zarkel::netstack {
namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of big-endian 16-bit words, not yet folded.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  // acc continues an earlier sum. A last odd byte counts as the high half of a word, so bytes 01
  // 02 03 add 0x0102 + 0x0300 = 0x0402; only the final piece of a chain may therefore be odd.
  for (; n >= 2; p += 2, n -= 2) acc += Load16(p);
  if (n) acc += static_cast<uint32_t>(p[0]) << 8;
  return acc;
}

// Adding the carry can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1. Data summed
// with its own correct checksum folds to 0xffff.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The pseudo-header sum for a transport checksum.
uint32_t PseudoSum(const uint8_t* ip, uint8_t proto, size_t len) {
  uint32_t acc = Sum(ip + 12, 8);
  return acc + proto + static_cast<uint32_t>(len);
}

// RFC 1624: HC' = ~(~HC + ~m + m') for every changed 16-bit word.
uint16_t Adjust(uint16_t csum, std::span<const uint16_t> from, std::span<const uint16_t> to) {
  // ~ works on a promoted int, so the casts cut it back to 16 bits. Changing the single word
  // 0x0050 to 0x1f90 under checksum 0xffaf: 0x0050 + 0xffaf + 0x1f90 = 0x11f8f, folded 0x1f90,
  // inverted 0xe06f.
  uint32_t acc = static_cast<uint16_t>(~csum);
  for (uint16_t w : from) acc += static_cast<uint16_t>(~w);
  for (uint16_t w : to) acc += w;
  return static_cast<uint16_t>(~Fold(acc));
}

size_t ChecksumOffset(uint8_t proto) { return proto == kProtoTCP ? 16 : 6; }

// Needs the view of an unfragmented TCP or UDP packet; nothing is checked here. The view is not
// updated, so the address and port it holds for the rewritten side are stale afterwards.
void Rewrite(std::span<uint8_t> packet, const IPv4View& v, bool source, uint32_t addr,
             uint16_t port) {
  uint8_t* ip = packet.data();
  uint8_t* a = ip + (source ? 12 : 16);
  uint8_t* t = ip + v.header_len;
  uint8_t* pt = t + (source ? 0 : 2);
  uint16_t old_words[3] = {Load16(a), Load16(a + 2), Load16(pt)};
  uint8_t na[4];
  std::memcpy(na, &addr, 4);
  uint8_t np[2];
  std::memcpy(np, &port, 2);
  uint16_t new_words[3] = {Load16(na), Load16(na + 2), Load16(np)};

  Store16(ip + 10, Adjust(Load16(ip + 10), std::span(old_words, 2), std::span(new_words, 2)));
  uint8_t* cs = t + ChecksumOffset(v.proto);
  uint16_t old_cs = Load16(cs);
  if (!(v.proto == kProtoUDP && old_cs == 0)) {
    uint16_t c = Adjust(old_cs, old_words, new_words);
    // Zero on the wire means that UDP has no checksum, so a computed zero is stored as 0xffff, its
    // equal in one's complement.
    if (v.proto == kProtoUDP && c == 0) c = 0xffff;
    Store16(cs, c);
  }
  std::memcpy(a, na, 4);
  std::memcpy(pt, np, 2);
}

void FinishIPHeader(uint8_t* ip) {
  // The field lies inside the 20 summed bytes and must be zero while they are summed.
  Store16(ip + 10, 0);
  Store16(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, 20))));
}

void WriteIPHeader(uint8_t* ip, size_t total, uint16_t id, uint16_t frag, uint8_t proto,
                   uint32_t src, uint32_t dst) {
  ip[0] = 0x45;
  ip[1] = 0;
  Store16(ip + 2, static_cast<uint16_t>(total));
  Store16(ip + 4, id);
  Store16(ip + 6, frag);
  ip[8] = 64;
  ip[9] = proto;
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  FinishIPHeader(ip);
}

}  // namespace

void RewriteAddress(std::span<uint8_t> packet, const IPv4View& v, bool source, uint32_t addr) {
  uint8_t* ip = packet.data();
  uint8_t* a = ip + (source ? 12 : 16);
  uint16_t old_words[2] = {Load16(a), Load16(a + 2)};
  uint8_t na[4];
  std::memcpy(na, &addr, 4);
  uint16_t new_words[2] = {Load16(na), Load16(na + 2)};
  Store16(ip + 10, Adjust(Load16(ip + 10), old_words, new_words));
  // Only offset zero holds the transport header; in later fragments the same position is payload
  // and must not be patched.
  bool first = (Load16(ip + 6) & 0x1fff) == 0;
  size_t cs_off = ChecksumOffset(v.proto);
  // A first fragment may end before the checksum: with a 20-byte IP header, TCP needs a total_len
  // of at least 38.
  if (first && (v.proto == kProtoTCP || v.proto == kProtoUDP) &&
      v.total_len >= v.header_len + cs_off + 2) {
    uint8_t* cs = ip + v.header_len + cs_off;
    uint16_t old_cs = Load16(cs);
    if (!(v.proto == kProtoUDP && old_cs == 0)) {
      uint16_t c = Adjust(old_cs, old_words, new_words);
      if (v.proto == kProtoUDP && c == 0) c = 0xffff;
      Store16(cs, c);
    }
  }
  std::memcpy(a, na, 4);
}

std::optional<IPv4View> ParseIPv4(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  IPv4View v;
  v.header_len = static_cast<size_t>(packet[0] & 0x0f) * 4;
  v.total_len = Load16(&packet[2]);
  if (v.header_len < 20 || v.total_len < v.header_len || v.total_len > packet.size()) {
    return std::nullopt;
  }
  // Sums the options and the checksum field too, which is why a good header gives 0xffff. The
  // length checks above keep the sum inside the buffer.
  if (Fold(Sum(packet.data(), v.header_len)) != 0xffff) return std::nullopt;
  v.proto = packet[9];
  std::memcpy(&v.src, &packet[12], 4);
  std::memcpy(&v.dst, &packet[16], 4);
  uint16_t frag = Load16(&packet[6]);
  v.fragment = (frag & 0x2000) || (frag & 0x1fff);
  v.transport_len = v.total_len - v.header_len;
  // Fragments and other protocols are accepted, with ports and flags left at 0.
  if (v.fragment || (v.proto != kProtoTCP && v.proto != kProtoUDP)) return v;
  const uint8_t* t = packet.data() + v.header_len;
  if (v.proto == kProtoTCP) {
    if (v.transport_len < 20 || (t[12] >> 4) * 4u < 20 || (t[12] >> 4) * 4u > v.transport_len) {
      return std::nullopt;
    }
    v.tcp_flags = t[13];
  } else if (v.transport_len < 8 || Load16(t + 4) != v.transport_len) {
    return std::nullopt;
  }
  std::memcpy(&v.src_port, t, 2);
  std::memcpy(&v.dst_port, t + 2, 2);
  return v;
}

bool TransportChecksumOK(std::span<const uint8_t> packet, const IPv4View& v) {
  const uint8_t* t = packet.data() + v.header_len;
  if (v.proto == kProtoUDP && Load16(t + 6) == 0) return true;
  uint32_t acc = PseudoSum(packet.data(), v.proto, v.transport_len);
  return Fold(Sum(t, v.transport_len, acc)) == 0xffff;
}

void RewriteSource(std::span<uint8_t> packet, const IPv4View& v, uint32_t addr, uint16_t port) {
  Rewrite(packet, v, true, addr, port);
}

void RewriteDestination(std::span<uint8_t> packet, const IPv4View& v, uint32_t addr,
                        uint16_t port) {
  Rewrite(packet, v, false, addr, port);
}

std::vector<uint8_t> TCPSegment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window) {
  std::vector<uint8_t> out(40);
  uint8_t* t = out.data() + 20;
  std::memcpy(t, &sport, 2);
  std::memcpy(t + 2, &dport, 2);
  // seq and ack are host-order numbers, unlike the addresses and ports, and are written high byte
  // first.
  for (int i = 0; i < 4; i++) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  Store16(t + 14, window);
  WriteIPHeader(out.data(), out.size(), 0, 0x4000, kProtoTCP, src, dst);
  // Comes after WriteIPHeader, because the pseudo-header sum reads the addresses from that header.
  // The checksum field is still zero from the vector's initialisation.
  Store16(t + 16, static_cast<uint16_t>(~Fold(Sum(t, 20, PseudoSum(out.data(), kProtoTCP, 20)))));
  return out;
}

std::vector<uint8_t> TCPResetFor(std::span<const uint8_t> packet, const IPv4View& v) {
  const uint8_t* t = packet.data() + v.header_len;
  auto load32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  uint32_t seq = load32(t + 4);
  uint32_t ack = load32(t + 8);
  if (v.tcp_flags & kTCPAck)
    return TCPSegment(v.dst, v.dst_port, v.src, v.src_port, ack, 0, kTCPRst, 0);
  // SYN and FIN each use up one sequence number. A bare SYN with sequence 1000 gives a length of 0
  // + 1, so the reset acknowledges 1001; the addition wraps at 32 bits, as TCP numbers do.
  size_t data = v.transport_len - (t[12] >> 4) * 4u;
  uint32_t len = static_cast<uint32_t>(data) + ((v.tcp_flags & kTCPSyn) ? 1 : 0) +
                 ((v.tcp_flags & kTCPFin) ? 1 : 0);
  return TCPSegment(v.dst, v.dst_port, v.src, v.src_port, 0, seq + len, kTCPRst | kTCPAck, 0);
}

std::vector<std::vector<uint8_t>> UDPPackets(uint32_t src, uint16_t sport, uint32_t dst,
                                             uint16_t dport, std::span<const uint8_t> payload,
                                             int mtu, uint16_t id) {
  // The whole datagram first, then cut into fragments of a multiple of 8.
  std::vector<uint8_t> udp(8 + payload.size());
  std::memcpy(udp.data(), &sport, 2);
  std::memcpy(udp.data() + 2, &dport, 2);
  Store16(udp.data() + 4, static_cast<uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  uint8_t pseudo[20] = {};
  std::memcpy(pseudo + 12, &src, 4);
  std::memcpy(pseudo + 16, &dst, 4);
  uint16_t cs = static_cast<uint16_t>(
      ~Fold(Sum(udp.data(), udp.size(), PseudoSum(pseudo, kProtoUDP, udp.size()))));
  Store16(udp.data() + 6, cs == 0 ? 0xffff : cs);

  std::vector<std::vector<uint8_t>> out;
  // Room after the 20-byte IP header, rounded down to a multiple of 8: mtu 1280 gives 1260, then
  // 1256. An mtu under 68, negative ones included, counts as 68.
  size_t room = (static_cast<size_t>(std::max(mtu, 68)) - 20) & ~size_t{7};
  for (size_t off = 0; off < udp.size() || out.empty(); off += room) {
    size_t n = std::min(room, udp.size() - off);
    bool more = off + n < udp.size();
    std::vector<uint8_t> pkt(20 + n);
    std::copy_n(udp.begin() + static_cast<ptrdiff_t>(off), n, pkt.begin() + 20);
    // Offsets are stored in units of 8 bytes. A datagram of 3008 bytes with room 1256 gets 0x2000,
    // 0x209d (1256 / 8 = 157) and 0x013a, the last without the more-fragments bit.
    uint16_t frag = static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8));
    if (off == 0 && !more) frag = 0x4000;  // don't fragment: it fits
    WriteIPHeader(pkt.data(), pkt.size(), id, frag, kProtoUDP, src, dst);
    out.push_back(std::move(pkt));
  }
  return out;
}

}  // namespace zarkel::netstack

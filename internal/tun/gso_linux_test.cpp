// Splitting TCP super-packets and merging segments back, checked against
// the checksums and sequence numbers the wire needs.
#include "internal/tun/gso_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <numeric>
#include <vector>

namespace zarkel::tun {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }

// A TCP packet with a 12-byte option block (timestamps), payload bytes
// counting up from `first_byte`, and valid checksums.
Bytes TCPPacket(bool v4, uint32_t seq, size_t payload, uint8_t flags, uint8_t first_byte = 0) {
  size_t l4 = v4 ? 20 : 40, tcp_len = 32 + payload;
  Bytes p(l4 + tcp_len);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12;  // id
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    inet_pton(AF_INET, "10.0.0.1", &p[12]);
    inet_pton(AF_INET, "10.0.0.2", &p[16]);
    uint16_t c = ~ChecksumFold(ChecksumAdd({p.data(), 20}, 0));
    p[10] = c >> 8;
    p[11] = c & 0xff;
  } else {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(tcp_len >> 8);
    p[5] = static_cast<uint8_t>(tcp_len);
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::1", &p[8]);
    inet_pton(AF_INET6, "fd00::2", &p[24]);
  }
  uint8_t* t = &p[l4];
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x01, t[3] = 0xbb;  // ports 12345 -> 443
  t[4] = seq >> 24, t[5] = seq >> 16, t[6] = seq >> 8, t[7] = static_cast<uint8_t>(seq);
  t[8] = 0xaa;     // ack number
  t[12] = 8 << 4;  // 32-byte header
  t[13] = flags;
  t[14] = 0x10;                                 // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  t[27] = 7;
  for (size_t i = 0; i < payload; i++) t[32 + i] = static_cast<uint8_t>(first_byte + i);
  uint32_t sum = v4 ? ChecksumAdd({&p[12], 8}, 0) : ChecksumAdd({&p[8], 32}, 0);
  sum += IPPROTO_TCP + static_cast<uint32_t>(tcp_len);
  uint16_t c = ~ChecksumFold(ChecksumAdd({t, tcp_len}, sum));
  t[16] = c >> 8;
  t[17] = c & 0xff;
  return p;
}

// Whether the TCP checksum of a complete packet verifies.
bool TCPChecksumOK(const Bytes& p) {
  bool v4 = (p[0] >> 4) == 4;
  size_t l4 = v4 ? 20 : 40;
  uint32_t sum = v4 ? ChecksumAdd({&p[12], 8}, 0) : ChecksumAdd({&p[8], 32}, 0);
  sum += IPPROTO_TCP + static_cast<uint32_t>(p.size() - l4);
  return ChecksumFold(ChecksumAdd({&p[l4], p.size() - l4}, sum)) == 0xffff;
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02;

class Gso : public ::testing::TestWithParam<bool> {};

// The kernel's super-packet (PSH and FIN set, as on the last segment of a
// write) becomes MSS-sized segments with their own lengths, sequence
// numbers, ids and checksums; merging them again gives the super-packet's
// bytes back.
TEST_P(Gso, SplitThenMergeRestoresTheStream) {
  const bool v4 = GetParam();
  const size_t mss = 1000, payload = 3500;
  Bytes super = TCPPacket(v4, 5000, payload, kAck | kPsh | kFin);
  size_t l4 = v4 ? 20 : 40;
  virtio_net_hdr hdr{};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.gso_type = v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  hdr.gso_size = mss;
  hdr.csum_start = static_cast<uint16_t>(l4);
  hdr.csum_offset = 16;

  Segmenter seg;
  ASSERT_FALSE(seg.Reset(hdr, super));
  ASSERT_EQ(seg.Count(), 4u);
  std::vector<Bytes> parts;
  for (size_t i = 0; i < seg.Count(); i++) {
    SCOPED_TRACE(i);
    Bytes out(2000);
    auto n = seg.Write(i, out);
    ASSERT_TRUE(n) << n.error();
    out.resize(*n);
    size_t want = i < 3 ? mss : payload - 3 * mss;
    ASSERT_EQ(out.size(), l4 + 32 + want);
    const uint8_t* t = &out[l4];
    EXPECT_EQ(Get32(t + 4), 5000 + i * mss);
    EXPECT_EQ(t[13], i < 3 ? kAck : kAck | kPsh | kFin);
    EXPECT_EQ(t[32], static_cast<uint8_t>(i * mss)) << "payload slice";
    EXPECT_TRUE(TCPChecksumOK(out));
    if (v4) {
      EXPECT_EQ(Get16(&out[2]), out.size());
      EXPECT_EQ(Get16(&out[4]), 0x1200 + i) << "ids count up";
      EXPECT_EQ(ChecksumFold(ChecksumAdd({out.data(), 20}, 0)), 0xffff);
    } else {
      EXPECT_EQ(Get16(&out[4]), out.size() - 40);
    }
    parts.push_back(std::move(out));
  }
  Bytes small(100);
  EXPECT_FALSE(seg.Write(0, small)) << "a buffer too small is an error";

  // The FIN segment stays on its own; the three before it merge.
  std::vector<std::span<uint8_t>> bufs(parts.begin(), parts.end());
  ASSERT_EQ(Coalescer::Run(bufs, 0, 0), 3u);
  Bytes merged(65535);
  virtio_net_hdr mh{};
  size_t n = Coalescer::Build(bufs, 0, 0, 3, merged, mh);
  merged.resize(n);
  ASSERT_EQ(n, l4 + 32 + 3 * mss);
  EXPECT_TRUE(std::equal(merged.begin() + l4 + 32, merged.end(), super.begin() + l4 + 32));
  EXPECT_EQ(Get32(&merged[l4 + 4]), 5000u);
  EXPECT_EQ(merged[l4 + 13], kAck);
  EXPECT_EQ(mh.gso_type, hdr.gso_type);
  EXPECT_EQ(mh.gso_size, mss);
  EXPECT_EQ(mh.csum_start, l4);
  EXPECT_EQ(mh.hdr_len, l4 + 32);
  // The kernel completes the checksum as a NIC would: sum from csum_start
  // over the field as left, store the complement.
  uint16_t c = ~ChecksumFold(ChecksumAdd({&merged[l4], n - l4}, 0));
  merged[l4 + 16] = c >> 8;
  merged[l4 + 17] = c & 0xff;
  EXPECT_TRUE(TCPChecksumOK(merged));
  if (v4) {
    EXPECT_EQ(Get16(&merged[2]), n);
    EXPECT_EQ(ChecksumFold(ChecksumAdd({merged.data(), 20}, 0)), 0xffff);
  } else {
    EXPECT_EQ(Get16(&merged[4]), n - 40);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Gso, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "IPv4" : "IPv6"; });

// What ends a run, and what never joins one.
TEST(Coalescer, RunsEndWhereTheStreamDoes) {
  auto seg = [](uint32_t seq, size_t len, uint8_t flags = kAck) {
    return TCPPacket(true, seq, len, flags);
  };
  Bytes other_port = seg(1100, 100);
  other_port[21] ^= 1;
  Bytes ttl = seg(1100, 100);
  ttl[8] = 63;
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    size_t want;
  };
  const Case cases[] = {
      {"three in a row", {seg(1000, 100), seg(1100, 100), seg(1200, 100)}, 3},
      {"a gap in sequence", {seg(1000, 100), seg(1200, 100)}, 1},
      {"another flow", {seg(1000, 100), other_port}, 1},
      {"another ttl", {seg(1000, 100), ttl}, 1},
      {"a push ends it, included",
       {seg(1000, 100), seg(1100, 100, kAck | kPsh), seg(1200, 100)},
       2},
      {"a short one ends it, included", {seg(1000, 100), seg(1100, 50), seg(1150, 100)}, 2},
      {"a longer one never joins", {seg(1000, 100), seg(1100, 200)}, 1},
      {"SYN never merges", {seg(1000, 100, kSyn | kAck), seg(1100, 100)}, 1},
      {"FIN never merges", {seg(1000, 100), seg(1100, 100, kFin | kAck)}, 1},
      {"a pure ACK is not data", {seg(1000, 0), seg(1000, 0)}, 1},
      {"IPv4 then IPv6", {seg(1000, 100), TCPPacket(false, 1100, 100, kAck)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets = c.packets;
    std::vector<std::span<uint8_t>> bufs(packets.begin(), packets.end());
    EXPECT_EQ(Coalescer::Run(bufs, 0, 0), c.want);
  }
}

// A packet the kernel left unchecksummed (NEEDS_CSUM) goes out complete.
// The word-at-a-time sum against RFC 1071's plain one, 16 bits at a time,
// for every tail length and alignment and for sums carried in.
TEST(Checksum, MatchesTheSixteenBitSum) {
  auto reference = [](const uint8_t* p, size_t n, uint32_t sum) {
    uint64_t acc = sum;
    for (; n >= 2; p += 2, n -= 2) acc += Get16(p);
    if (n) acc += uint32_t{p[0]} << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
  };
  Bytes data(70000);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::vector<size_t> lengths(70);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {1419, 1420, 65535, 65536, 69990});
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len : lengths) {
      for (uint32_t sum : {0u, 1u, 0xffffu, 0x1fffeu}) {
        ASSERT_EQ(ChecksumFold(ChecksumAdd({data.data() + offset, len}, sum)),
                  reference(data.data() + offset, len, sum))
            << "offset " << offset << " length " << len << " sum " << sum;
      }
    }
  }
  // All ones never fold to zero.
  Bytes ones(1500, 0xff);
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ones, 0)), 0xffff);
}

TEST(Segmenter, CompletesAPartialChecksum) {
  Bytes p = TCPPacket(false, 1, 77, kAck | kPsh);
  // What the kernel leaves: the pseudo-header sum, not inverted.
  uint32_t sum = ChecksumAdd({&p[8], 32}, 0) + IPPROTO_TCP + static_cast<uint32_t>(p.size() - 40);
  uint16_t partial = ChecksumFold(sum);
  p[40 + 16] = partial >> 8;
  p[40 + 17] = partial & 0xff;
  virtio_net_hdr hdr{};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.csum_start = 40;
  hdr.csum_offset = 16;
  Segmenter seg;
  ASSERT_FALSE(seg.Reset(hdr, p));
  ASSERT_EQ(seg.Count(), 1u);
  Bytes out(p.size());
  ASSERT_EQ(seg.Write(0, out).value_or(0), p.size());
  EXPECT_TRUE(TCPChecksumOK(out));

  hdr.csum_start = static_cast<uint16_t>(p.size());
  EXPECT_TRUE(seg.Reset(hdr, p)) << "checksum offset beyond the packet";
  hdr = {};
  hdr.gso_type = 3;  // UDP fragmentation offload: never asked for
  EXPECT_TRUE(seg.Reset(hdr, p));
}

// Super-packets whose headers do not add up are refused, not split: Write
// would read and rewrite TCP fields past the end of each segment.
TEST(Segmenter, RefusesHeadersThatDoNotFit) {
  // A TCPv4 super-packet whose TCP data offset is 0 (found by fuzzing): 20
  // bytes of IP, 20 of what claims to be TCP, 8 of payload, MSS 1.
  const Bytes zero_offset = {
      0x45, 0x00, 0x00, 0x30, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01,
      0x0a, 0x00, 0x00, 0x02, 0x30, 0x39, 0x01, 0xbb, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x10, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 'p',  'a',  'y',  'l',  'o',  'a',  'd',  '!'};
  auto with_offset = [](Bytes p, size_t l4, uint8_t words) {
    p[l4 + 12] = static_cast<uint8_t>(words << 4);
    return p;
  };
  Bytes v4 = TCPPacket(true, 1, 100, kAck);
  Bytes v6 = TCPPacket(false, 1, 100, kAck);
  Bytes v4_ihl4 = v4;
  v4_ihl4[0] = 0x44;
  struct Case {
    const char* name;
    Bytes packet;
    bool v4;
    uint16_t csum_start;
  };
  const Case cases[] = {
      {"TCP data offset 0", zero_offset, true, 20},
      {"TCP data offset 4", with_offset(v4, 20, 4), true, 20},
      {"IPv6, TCP data offset 1", with_offset(v6, 40, 1), false, 40},
      {"TCP header past the end", with_offset(TCPPacket(true, 1, 4, kAck), 20, 15), true, 20},
      {"IPv4 header of 16 bytes", v4_ihl4, true, 16},
      {"IPv4 header length not where TCP starts", v4, true, 24},
      {"IPv6 TCP start inside the IP header", v6, false, 20},
      {"TCP start past the end", v6, false, static_cast<uint16_t>(v6.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virtio_net_hdr hdr{};
    hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    hdr.gso_type = c.v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
    hdr.gso_size = 1;
    hdr.csum_start = c.csum_start;
    hdr.csum_offset = 16;
    Segmenter seg;
    EXPECT_TRUE(seg.Reset(hdr, c.packet));
  }
}

}  // namespace
}  // namespace zarkel::tun

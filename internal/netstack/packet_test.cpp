/*
 * Checks the packet functions against each other: TCPSegment and UDPPackets build the input, then
 * ParseIPv4 and TransportChecksumOK judge what the rewrite, reset and fragmenting code makes of
 * it. Views are copies, so a test parses again when it wants the fields of a changed packet.
 * Addresses and ports are compared in network order.
 */
#include "internal/netstack/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zarkel::netstack {
namespace {

const uint32_t kA = htonl(0x0a000002);  // 10.0.0.2
const uint32_t kB = htonl(0xc6336407);  // 198.51.100.7
const uint32_t kC = htonl(0x0a000001);  // 10.0.0.1

TEST(Packet, ParseRejectsMalformed) {
  auto good = TCPSegment(kA, htons(1234), kB, htons(80), 1, 0, kTCPSyn, 1000);
  ASSERT_TRUE(ParseIPv4(good));
  // Each case damages its own copy of the good packet. Version and lengths are tested before the
  // checksum, so those cases need not repair it.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  } cases[] = {
      {"short", [](auto& p) { p.resize(19); }},
      {"not IPv4", [](auto& p) { p[0] = 0x65; }},
      {"header checksum", [](auto& p) { p[8] ^= 1; }},
      {"total length beyond buffer", [](auto& p) { p[3] = 60; }},
      {"header length under 20", [](auto& p) { p[0] = 0x44; }},
      {"truncated TCP header",
       [](auto& p) {
         // Buffer and total length agree at 30, which leaves 10 bytes after the IP header, short
         // of the 20 a TCP header needs.
         p.resize(30);
         p[3] = 30;
         p[10] = p[11] = 0;
         // recompute the header checksum so only the TCP header is at fault
         uint32_t s = 0;
         for (int i = 0; i < 20; i += 2) s += p[i] << 8 | p[i + 1];
         while (s >> 16) s = (s & 0xffff) + (s >> 16);
         p[10] = static_cast<uint8_t>(~s >> 8);
         p[11] = static_cast<uint8_t>(~s);
       }},
  };
  for (auto& c : cases) {
    auto p = good;
    c.mutate(p);
    EXPECT_FALSE(ParseIPv4(p)) << c.name;
  }
}

TEST(Packet, RewriteKeepsGoodChecksumsGoodAndBadOnesBad) {
  auto pkt = TCPSegment(kA, htons(1234), kB, htons(80), 7, 0, kTCPSyn, 1000);
  auto v = ParseIPv4(pkt);
  ASSERT_TRUE(v);
  ASSERT_TRUE(TransportChecksumOK(pkt, *v));
  RewriteDestination(pkt, *v, kC, htons(20000));
  v = ParseIPv4(pkt);  // header checksum verified again
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dst, kC);
  EXPECT_EQ(v->dst_port, htons(20000));
  EXPECT_TRUE(TransportChecksumOK(pkt, *v));

  pkt[20 + 4] ^= 0x55;  // corrupt the sequence number
  EXPECT_FALSE(TransportChecksumOK(pkt, *v));
  // Patching carries the existing error along, where summing afresh would hide the corruption. The
  // IP header is intact, so the packet still parses.
  RewriteSource(pkt, *v, kB, htons(80));
  v = ParseIPv4(pkt);
  ASSERT_TRUE(v);
  EXPECT_FALSE(TransportChecksumOK(pkt, *v));
}

TEST(Packet, ResetAnswersTheSegment) {
  // A connection request: RST|ACK acknowledging the SYN.
  auto syn = TCPSegment(kA, htons(1234), kB, htons(80), 1000, 0, kTCPSyn, 1000);
  auto v = ParseIPv4(syn);
  auto rst = TCPResetFor(syn, *v);
  auto r = ParseIPv4(rst);
  ASSERT_TRUE(r);
  EXPECT_TRUE(TransportChecksumOK(rst, *r));
  EXPECT_EQ(r->src, kB);
  EXPECT_EQ(r->src_port, htons(80));
  EXPECT_EQ(r->dst, kA);
  EXPECT_EQ(r->dst_port, htons(1234));
  EXPECT_EQ(r->tcp_flags, kTCPRst | kTCPAck);
  // Bytes 28 to 31 hold the acknowledgement number: 1000 plus one for the SYN is 1001, or 0x3e9.
  EXPECT_EQ(rst[28], 0);
  EXPECT_EQ(rst[31], 0xe9);  // ack 1001

  // A segment with ACK: a bare RST carrying its acknowledgement as sequence.
  auto ack = TCPSegment(kA, htons(1234), kB, htons(80), 5, 0x01020304, kTCPAck, 1000);
  v = ParseIPv4(ack);
  rst = TCPResetFor(ack, *v);
  r = ParseIPv4(rst);
  EXPECT_EQ(r->tcp_flags, kTCPRst);
  EXPECT_EQ(std::vector<uint8_t>(rst.begin() + 24, rst.begin() + 28),
            (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Packet, UDPFragmentsToFitTheMTU) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  auto pkts = UDPPackets(kB, htons(53), kA, htons(5000), payload, 1280, 9);
  // 3000 bytes and the 8-byte UDP header make 3008, cut into 1256, 1256 and 496.
  ASSERT_EQ(pkts.size(), 3u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < pkts.size(); i++) {
    EXPECT_LE(pkts[i].size(), 1280u);
    auto v = ParseIPv4(pkts[i]);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->fragment);
    // The mask drops the flag bits; the second fragment's 0x20 0x9d gives 157 * 8 = 1256.
    size_t off = ((pkts[i][6] & 0x1f) << 8 | pkts[i][7]) * 8u;
    EXPECT_EQ(off, joined.size());
    joined.insert(joined.end(), pkts[i].begin() + 20, pkts[i].end());
  }
  ASSERT_EQ(joined.size(), 8 + payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 8));

  auto one = UDPPackets(kB, htons(53), kA, htons(5000), std::span(payload).first(100), 1280, 9);
  ASSERT_EQ(one.size(), 1u);
  auto v = ParseIPv4(one[0]);
  ASSERT_TRUE(v);
  // 20 + 8 + 100 bytes fit in one packet, and its don't-fragment bit does not make it a fragment.
  EXPECT_FALSE(v->fragment);
  EXPECT_TRUE(TransportChecksumOK(one[0], *v));
}

}  // namespace
}  // namespace zarkel::netstack

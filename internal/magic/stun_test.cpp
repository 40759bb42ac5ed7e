/*
 * Checks the STUN code against messages assembled byte by byte, so that encoder and parser are not
 * merely tested against each other. Attr builds one attribute, Message puts a header with the
 * fixed transaction id in front of a list of them, and V4 and XorV6 supply address values. The
 * parser and header tests run tables of such messages, while the request test looks at the bytes
 * newBindingRequest produces.
 */
#include "internal/magic/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarkel::magic {
namespace {

using Bytes = std::vector<uint8_t>;

const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The length field counts the value alone, so a 3-byte value says 3 yet takes 8 bytes with header
// and padding. With pad false the attribute stops right after its value.
Bytes Attr(uint16_t type, Bytes value, bool pad = true) {
  Bytes a = {uint8_t(type >> 8), uint8_t(type), uint8_t(value.size() >> 8), uint8_t(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  while (pad && a.size() % 4 != 0) a.push_back(0);
  return a;
}

// A message of the given type whose length field covers `attrs` (or says
// `length` when given).
Bytes Message(uint16_t type, const std::vector<Bytes>& attrs, int length = -1) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  // Any length of zero or more replaces the real body size, which lets a case declare more bytes
  // than it carries.
  size_t len = length >= 0 ? size_t(length) : body.size();
  Bytes m = {
      uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), kTx.begin(), kTx.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A plain value: a zero byte, family 1, then port and address in network order. Its 8 bytes are
// the shortest value the parser decodes.
Bytes V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {0, 1, uint8_t(port >> 8), uint8_t(port), a, b, c, d};
}

// The XOR-MAPPED-ADDRESS value of an IPv6 address: XORed with the cookie
// and the transaction id.
Bytes XorV6(std::array<uint8_t, 16> addr, uint16_t port) {
  // The port is XORed with the first two cookie bytes: 443 is 0x01BB and becomes 0x20, 0xA9.
  Bytes v = {0, 2, uint8_t((port >> 8) ^ 0x21), uint8_t((port & 0xff) ^ 0x12)};
  Bytes key = {0x21, 0x12, 0xA4, 0x42};
  key.insert(key.end(), kTx.begin(), kTx.end());
  for (size_t i = 0; i < 16; i++) v.push_back(addr[i] ^ key[i]);
  return v;
}

constexpr uint16_t kSuccess = 0x0101, kMapped = 0x0001, kXorMapped = 0x0020, kSoftware = 0x8022;

// 192.0.2.1 port 32853 as the RFC's XOR encoding carries it.
const Bytes kXor192 = {0, 1, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};

TEST(STUN, ParseBindingResponse) {
  std::array<uint8_t, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
  // Family 2 and port 443 (0x01BB) unencoded; with the 16 address bytes the value reaches the 20
  // bytes IPv6 needs.
  Bytes v6Mapped = {0, 2, 0x01, 0xBB};
  v6Mapped.insert(v6Mapped.end(), v6.begin(), v6.end());
  Bytes trailing = Message(kSuccess, {Attr(kXorMapped, kXor192)});
  Bytes short19 = Message(kSuccess, {});
  // A message without attributes is exactly the 20-byte header, so dropping one byte leaves 19.
  short19.pop_back();
  // Added after Message has fixed the length at 12, so 14 bytes follow the header but only 12
  // belong to attributes.
  trailing.insert(trailing.end(), {0xde, 0xad});  // after the attribute region

  struct Case {
    const char* name;
    Bytes msg;
    std::string want;  // address text or error text
  };
  // Two cases end the walk early in different ways. The unpadded 3-byte attribute fits its 7
  // bytes, but the step to the next one would be 8. The overrunning one declares 0x40 (64) bytes
  // and has 2, so it is not decoded at all. Both must still return the address found before them.
  const Case cases[] = {
      {"both attributes: XOR wins",
       Message(kSuccess, {Attr(kMapped, V4(10, 0, 0, 1, 1)), Attr(kXorMapped, kXor192)}),
       "192.0.2.1:32853"},
      {"XOR before MAPPED still wins",
       Message(kSuccess, {Attr(kXorMapped, kXor192), Attr(kMapped, V4(10, 0, 0, 1, 1))}),
       "192.0.2.1:32853"},
      {"only MAPPED", Message(kSuccess, {Attr(kMapped, V4(203, 0, 113, 9, 4242))}),
       "203.0.113.9:4242"},
      {"last MAPPED wins",
       Message(kSuccess, {Attr(kMapped, V4(10, 0, 0, 1, 1)), Attr(kMapped, V4(10, 0, 0, 2, 2))}),
       "10.0.0.2:2"},
      {"unknown attributes skipped",
       Message(kSuccess, {Attr(kSoftware, {'a', 'b', 'c'}), Attr(kMapped, V4(10, 0, 0, 3, 3))}),
       "10.0.0.3:3"},
      {"IPv6 XOR-mapped", Message(kSuccess, {Attr(kXorMapped, XorV6(v6, 443))}),
       "[2001:db8::9]:443"},
      {"IPv6 mapped", Message(kSuccess, {Attr(kMapped, v6Mapped)}), "[2001:db8::9]:443"},
      {"bytes after the region ignored", trailing, "192.0.2.1:32853"},
      {"final attribute without its padding ends the walk",
       Message(kSuccess, {Attr(kXorMapped, kXor192), Attr(kSoftware, {'x', 'y', 'z'}, false)}),
       "192.0.2.1:32853"},
      {"overrunning attribute ends the walk with what was found",
       Message(kSuccess, {Attr(kXorMapped, kXor192), Bytes{0x00, 0x01, 0x00, 0x40, 0, 1}}),
       "192.0.2.1:32853"},
      {"neither attribute", Message(kSuccess, {Attr(kSoftware, {'a', 'b', 'c', 'd'})}),
       "no mapped address"},
      {"family 2 in 8 bytes has no address",
       Message(kSuccess, {Attr(kXorMapped, {0, 2, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43})}),
       "no mapped address"},
      {"short address value", Message(kSuccess, {Attr(kMapped, {0, 1, 0, 1, 10, 0, 0})}),
       "no mapped address"},
      {"binding request", Message(0x0001, {Attr(kMapped, V4(10, 0, 0, 1, 1))}),
       "not a binding response"},
      {"error response", Message(0x0111, {}), "not a binding response"},
      {"top bits set", Message(0xC101, {Attr(kMapped, V4(10, 0, 0, 1, 1))}),
       "not a binding response"},
      {"under 20 bytes", short19, "not a binding response"},
      {"length beyond the datagram", Message(kSuccess, {Attr(kXorMapped, kXor192)}, 16),
       "short stun message"},
  };
  // Success and failure are compared with the same text, so a message that parses when an error is
  // wanted fails too, as its address differs from the error text.
  for (const auto& c : cases) {
    auto got = parseBindingResponse(c.msg);
    if (got) {
      EXPECT_EQ(got->addr.String(), c.want) << c.name;
      EXPECT_EQ(got->tx, kTx) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(STUN, BindingRequest) {
  BindingRequest a = newBindingRequest(), b = newBindingRequest();
  EXPECT_EQ(Bytes(a.msg.begin(), a.msg.begin() + 8),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(Bytes(a.msg.begin() + 8, a.msg.end()), Bytes(a.tx.begin(), a.tx.end()));
  // Two ids of 12 random bytes practically never match, so equality would mean the id is not being
  // drawn afresh.
  EXPECT_NE(a.tx, b.tx);
  EXPECT_TRUE(isSTUN(a.msg));
}

TEST(STUN, LooksLikeSTUN) {
  Bytes ok = Message(kSuccess, {});
  Bytes wrongCookie = ok;
  // Byte 7 is the last cookie byte, so a comparison that stopped early would miss this change.
  wrongCookie[7] ^= 1;
  Bytes topBit = ok;
  topBit[0] |= 0x80;
  // The two top bits are set in separate messages because a mask covering just one of them would
  // still reject the other.
  Bytes secondBit = ok;
  secondBit[0] |= 0x40;
  Bytes shortMsg(ok.begin(), ok.begin() + kSTUNHeaderLen - 1);
  // A WireGuard handshake initiation starts with type 1 and three zeros.
  Bytes wgInit(148, 0);
  // Its top bits are clear and it is long enough, so only the zeros where the cookie belongs rule
  // it out.
  wgInit[0] = 1;
  auto request = newBindingRequest();
  struct Case {
    const char* name;
    Bytes msg;
    bool stun;
  } cases[] = {
      {"binding response", ok, true},
      {"binding request", Bytes(request.msg.begin(), request.msg.end()), true},
      {"bare header", Bytes(ok.begin(), ok.begin() + kSTUNHeaderLen), true},
      {"wrong cookie", wrongCookie, false},
      {"top bit set", topBit, false},
      {"second bit set", secondBit, false},
      {"19 bytes", shortMsg, false},
      {"empty", {}, false},
      {"wireguard initiation", wgInit, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSTUN(c.msg), c.stun) << c.name;
}

}  // namespace
}  // namespace zarkel::magic

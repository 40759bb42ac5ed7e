/*
 * Checks the relay codecs and the node endpoint text against literal bytes and strings, so a
 * change of the wire format fails even if encoder and decoder change together. Most tests walk a
 * table of inputs in which an empty optional means the input must be refused, and they print the
 * failing input. Round trips then check that encoder and decoder agree.
 */
#include "internal/relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarkel::relay {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a container into a vector, so that fixed-size arrays can be compared with expected bytes
// of another type.
template <class C>
Bytes B(const C& c) {
  return Bytes(c.begin(), c.end());
}

// Only for text that parses, because value() needs a result to be there.
AddrPort AP(std::string_view text) { return ParseAddrPort(text).value(); }

TEST(RelayMessages, HelloCarriesNodeAndTokenAsStored) {
  Token token;
  // Distinct bytes 0xA0 to 0xAF reveal a token that is shifted or reordered.
  for (size_t i = 0; i < token.size(); i++) token[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes want = {0x01, 0x00, 0x00, 0x01, 0x02};
  want.insert(want.end(), token.begin(), token.end());
  // 258 is 0x0102, so its two low bytes differ and a wrong byte order shows.
  auto hello = EncodeHello(258, token);
  EXPECT_EQ(B(hello), want);

  auto back = DecodeHello(hello);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node, 258u);
  EXPECT_EQ(back->token, token);
  // 20 bytes here and 22 below test both sides of the exact length.
  EXPECT_FALSE(DecodeHello(std::span(hello).first(20)));
  Bytes longer = want;
  longer.push_back(0);
  EXPECT_FALSE(DecodeHello(longer));
}

TEST(RelayMessages, HelloAck) {
  struct Case {
    Bytes msg;
    std::optional<std::string> want;
  };
  // Both 19-byte messages carry port 0x0035, which is 53, followed by 16 address bytes.
  Bytes v6 = {0x02, 0x00, 0x35, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  Bytes mapped = {0x02, 0x00, 0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const Case cases[] = {
      {{0x02, 0xC3, 0x50, 0xCB, 0x00, 0x71, 0x05}, "203.0.113.5:50000"},
      {{0x02, 0xC3, 0x50, 0xCB, 0x00, 0x71, 0x05, 0x00}, std::nullopt},  // 8 bytes
      {{0x02, 0xC3, 0x50, 0xCB, 0x00, 0x71}, std::nullopt},
      {{0x02, 0xC3}, std::nullopt},
      {{0x03, 0xC3, 0x50, 0xCB, 0x00, 0x71, 0x05}, std::nullopt},
      {v6, "[2001:db8::1]:53"},
      {mapped, "[::ffff:192.0.2.1]:53"},  // stays IPv6 as received
  };
  for (const auto& c : cases) {
    auto got = DecodeHelloAck(c.msg);
    // Presence is asserted first, so `*c.want` below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.msg);
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
}

TEST(RelayMessages, HelloAckRoundTrip) {
  for (auto text : {"203.0.113.5:50000", "[2001:db8::7]:1", "[::ffff:10.1.2.3]:9"}) {
    auto ack = EncodeHelloAck(AP(text));
    auto back = DecodeHelloAck(ack);
    ASSERT_TRUE(back) << text;
    // Compared with the unmapped address because the encoder sends the mapped one as IPv4; the
    // other two texts are unchanged by Unmap.
    EXPECT_EQ(*back, AP(text).Unmap()) << text;
  }
  // Three bytes of type and port plus four of address; a mapped address sent as IPv6 would give
  // 19.
  EXPECT_EQ(EncodeHelloAck(AP("[::ffff:10.1.2.3]:9")).size(), 7u);
}

TEST(RelayMessages, DataHeader) {
  struct Case {
    Bytes msg;
    DataHeader want;
  };
  // The last three cases separate the two refusals: an unknown type 5 is still reported, while a
  // 4-byte message yields type 0 although its first byte is 4.
  const Case cases[] = {
      {{0x04, 0, 0, 0, 0x2A}, {4, 42, true}},
      {{0x03, 0, 0, 0, 0x2A, 0x99}, {3, 42, true}},
      {{0x05, 0, 0, 0, 0x2A}, {5, 0, false}},
      {{0x04, 0, 0, 0}, {0, 0, false}},
      {{}, {0, 0, false}},
  };
  for (const auto& c : cases) {
    DataHeader got = ReadDataHeader(c.msg);
    EXPECT_EQ(got.type, c.want.type) << ::testing::PrintToString(c.msg);
    EXPECT_EQ(got.node, c.want.node) << ::testing::PrintToString(c.msg);
    EXPECT_EQ(got.ok, c.want.ok) << ::testing::PrintToString(c.msg);
  }

  // The 0xEE filler shows that only the first five bytes are written and the packet space behind
  // them is left alone.
  Bytes buf(8, 0xEE);
  PutDataHeader(buf, kDataToRelay, 0x01020304);
  EXPECT_EQ(buf, (Bytes{3, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE}));
}

TEST(RelayMessages, Punch) {
  EXPECT_EQ(B(EncodePunch(258)), (Bytes{0xBB, 0x01, 0x00, 0x00, 0x01, 0x02}));
  struct Case {
    Bytes msg;
    std::optional<uint32_t> want;
  };
  // One byte too many is accepted and one too few is refused; the other two refusals each change a
  // single leading byte.
  const Case cases[] = {
      {{0xBB, 0x01, 0x00, 0x00, 0x01, 0x02}, 258},
      {{0xBB, 0x01, 0x00, 0x00, 0x01, 0x02, 0xFF}, 258},
      {{0xBB, 0x02, 0x00, 0x00, 0x01, 0x02}, std::nullopt},
      {{0xBB, 0x01, 0x00, 0x00, 0x01}, std::nullopt},
      {{0xBA, 0x01, 0x00, 0x00, 0x01, 0x02}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePunch(c.msg), c.want) << ::testing::PrintToString(c.msg);
  }
}

TEST(RelayToken, ParsesExactly32HexDigits) {
  // Mixed case in one token covers both letter ranges of the digit parser.
  auto t = ParseToken("00112233445566778899aAbBcCdDeEfF");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0], 0x00);
  EXPECT_EQ((*t)[15], 0xFF);
  // Lengths 0, 31 and 34, then 32 characters of which the last is not a digit, so that case gets
  // past the length check.
  for (auto bad : {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff00",
                   "00112233445566778899aabbccddeefg"}) {
    EXPECT_FALSE(ParseToken(bad)) << bad;
  }
}

TEST(NodeEndpoint, Text) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
    std::string err;
  };
  // The limits are 4294967295, which fits 32 bits, and 4294967296, which does not. In " node: 42 "
  // the outer spaces are trimmed but the inner one stays in front of the digits, so the id is
  // refused. Text without the exact lower-case prefix gets the other error.
  const Case cases[] = {
      {"  node:42\n", 42, ""},
      {"node:0", 0, ""},
      {"node:007", 7, ""},
      {"node:4294967295", 4294967295u, ""},
      {"node:4294967296", {}, R"(magic: bad node id in "node:4294967296")"},
      {"node:", {}, R"(magic: bad node id in "node:")"},
      {"node:+5", {}, R"(magic: bad node id in "node:+5")"},
      {"node:-1", {}, R"(magic: bad node id in "node:-1")"},
      {"node:0x10", {}, R"(magic: bad node id in "node:0x10")"},
      {"node:1_000", {}, R"(magic: bad node id in "node:1_000")"},
      {" node: 42 ", {}, R"(magic: bad node id in "node: 42")"},
      {"Node:5", {}, R"(magic: endpoint "Node:5" must look like node:<id>)"},
      {"node5", {}, R"(magic: endpoint "node5" must look like node:<id>)"},
      {"peer:5", {}, R"(magic: endpoint "peer:5" must look like node:<id>)"},
      {"x\"y", {}, R"(magic: endpoint "x\"y" must look like node:<id>)"},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpointString(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ((*got)->NodeID(), *c.want);
      // An endpoint parsed from text has no source address.
      EXPECT_FALSE((*got)->Source());
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }

  Endpoint seven(7);
  EXPECT_EQ(seven.DstToString(), "node:7");
  EXPECT_EQ((*ParseEndpointString(seven.DstToString()))->NodeID(), 7u);
  // The explicit length 4 is needed because the literal starts with a zero byte and would
  // otherwise become an empty string.
  EXPECT_EQ(Endpoint(258).DstToBytes(), std::string("\x00\x00\x01\x02", 4));
}

TEST(AddrPortText, RoundTripAndUnmap) {
  EXPECT_EQ(AP("192.0.2.1:41641").String(), "192.0.2.1:41641");
  EXPECT_EQ(AP("[2001:db8::1]:80").String(), "[2001:db8::1]:80");
  // Unmap changes a mapped address to IPv4 and keeps the port; the next line shows plain IPv6
  // passing through unchanged.
  EXPECT_EQ(AP("[::ffff:192.0.2.1]:80").Unmap(), AP("192.0.2.1:80"));
  EXPECT_EQ(AP("[2001:db8::1]:80").Unmap(), AP("[2001:db8::1]:80"));
  // A host name is refused, and so is an address without a port.
  EXPECT_FALSE(ParseAddrPort("example.com:80"));
  EXPECT_FALSE(ParseAddrPort("192.0.2.1"));
}

}  // namespace
}  // namespace zarkel::relay

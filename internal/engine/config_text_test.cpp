/*
 * Checks the configuration texts character by character and the status reader field by field,
 * without a device. Expected peer blocks come from a small formatter of the test's own, so the
 * order of lines and the rounding of keepalives are compared with an independent copy. Peer lists
 * are tried both without a previous list and against a fixed one, where an empty result means
 * there is nothing to send.
 */
#include "internal/engine/config_text.h"

#include <gtest/gtest.h>

namespace zarkel::engine {
namespace {

using namespace std::chrono_literals;

// A key made of one repeated byte: 0xab gives a hex text of ab 32 times, easy to spot in a
// failure.
keys::PublicKey Key(uint8_t b) {
  keys::KeyBytes k{};
  k.fill(b);
  return keys::PublicKey(k);
}

// The result is dereferenced unchecked, so only well-formed prefixes may be passed.
base::Prefix P(std::string_view s) { return *base::ParsePrefix(s); }

// Takes the keepalive as the seconds expected in the text. The cases state the outcome themselves,
// such as 1 for 1500 ms, and the conversion is not repeated here.
std::string Block(const keys::PublicKey& k, uint32_t node, int keepalive,
                  std::vector<std::string> ips) {
  std::string s = fmt::format(
      "public_key={}\nendpoint=node:{}\npersistent_keepalive_interval={}\nreplace_allowed_ips="
      "true\n",
      k.Hex(), node, keepalive);
  for (auto& ip : ips) s += "allowed_ip=" + ip + "\n";
  return s;
}

// Passing nullopt as the previous list asks for the full text. Its first line is expected even
// when no peer follows, since that line alone clears the device.
TEST(PeersText, FirstListReplacesEverything) {
  struct Case {
    std::string name;
    std::vector<Peer> peers;
    std::string want;
  };
  const auto a = Key(0xab), b = Key(0x01);
  std::vector<Case> cases = {
      {"empty list", {}, "replace_peers=true\n"},
      {"only zero keys", {{5, keys::PublicKey(), {P("10.0.0.5/32")}, 1s}}, "replace_peers=true\n"},
      {"keepalive 0 is 25, node 0, two prefixes in order",
       {{0, a, {P("10.0.0.2/32"), P("fd00::2/128")}, 0s}},
       "replace_peers=true\n" + Block(a, 0, 25, {"10.0.0.2/32", "fd00::2/128"})},
      {"1500 ms is 1, 999 ms is 0, no prefixes, zero key skipped",
       {{7, a, {}, 1500ms}, {8, keys::PublicKey(), {}, 0s}, {4294967295u, b, {}, 999ms}},
       "replace_peers=true\n" + Block(a, 7, 1, {}) + Block(b, 4294967295u, 0, {})},
      {"negative keepalive is 25", {{1, a, {}, -3s}}, "replace_peers=true\n" + Block(a, 1, 25, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(PeersText(std::nullopt, c.peers), c.want) << c.name;
}

TEST(PeersText, LaterListsTouchOnlyWhatChanged) {
  const auto a = Key(0xaa), b = Key(0xbb), c = Key(0xcc);
  // The baseline for the cases below. The second peer has a keepalive of 0 s so that a later 25 s
  // can be shown to write the same number.
  const std::vector<Peer> before = {{1, a, {P("10.0.0.1/32")}, 25s},
                                    {2, b, {P("10.0.0.2/32")}, 0s},
                                    {3, c, {P("10.0.0.3/32")}, 25s}};
  struct Case {
    std::string name;
    std::vector<Peer> next;
    std::string want;
  };
  // Removals are expected ahead of written peers, in key order. The last case repeats the key of
  // the first peer with node 5: only that entry is compared with the old list, and it differs from
  // node 1.
  std::vector<Case> cases = {
      {"same list", before, ""},
      // 0 and 25 s write the same keepalive: no change for the device.
      {"keepalive written alike", {before[0], {2, b, {P("10.0.0.2/32")}, 25s}, before[2]}, ""},
      {"endpoint of one peer changed",
       {before[0], {9, b, {P("10.0.0.2/32")}, 0s}, before[2]},
       Block(b, 9, 25, {"10.0.0.2/32"})},
      {"prefixes changed", {before[0], before[1], {3, c, {}, 25s}}, Block(c, 3, 25, {})},
      {"one left, one new",
       {before[0], before[2], {4, Key(0xdd), {P("10.0.0.4/32")}, 1s}},
       fmt::format("public_key={}\nremove=true\n", b.Hex()) +
           Block(Key(0xdd), 4, 1, {"10.0.0.4/32"})},
      {"all left",
       {},
       fmt::format("public_key={}\nremove=true\npublic_key={}\nremove=true\npublic_key={}\nremove="
                   "true\n",
                   a.Hex(), b.Hex(), c.Hex())},
      {"key given twice: the later entry",
       {before[0], before[1], before[2], {5, a, {P("10.0.0.1/32")}, 25s}},
       Block(a, 5, 25, {"10.0.0.1/32"})},
  };
  for (const auto& cs : cases) EXPECT_EQ(PeersText(before, cs.next), cs.want) << cs.name;
}

// The first call covers IPv4, no preshared key and the default keepalive; the second covers the
// reverse, with brackets around the IPv6 address and 1900 ms cut to 1.
TEST(UplinkText, Lines) {
  const auto k = Key(0x11);
  const std::string psk(64, 'e');
  EXPECT_EQ(UplinkText(k, "", *base::ParseAddr("192.0.2.1"), 51820, 0s, {P("0.0.0.0/0")}),
            fmt::format("replace_peers=true\npublic_key={}\nendpoint=192.0.2.1:51820\n"
                        "persistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                        "allowed_ip=0.0.0.0/0\n",
                        k.Hex()));
  EXPECT_EQ(UplinkText(k, psk, *base::ParseAddr("2001:db8::1"), 443, 1900ms, {}),
            fmt::format("replace_peers=true\npublic_key={}\npreshared_key={}\n"
                        "endpoint=[2001:db8::1]:443\npersistent_keepalive_interval=1\n"
                        "replace_allowed_ips=true\n",
                        k.Hex(), psk));
}

// One text mixes the device's own lines, a complete peer, a key that appears twice, a key that is
// not hex, and lines with no equals sign or an unused name.
TEST(ParseStatus, ReadsPeersAndSkipsWhatDoesNotParse) {
  const auto a = Key(0xa1), b = Key(0xb2);
  // The endpoint before the first public_key belongs to no peer and must not turn up in the
  // result.
  std::string text = fmt::format(
      "private_key={}\nlisten_port=51820\nendpoint=ignored\n"
      "public_key={}\nendpoint=node:7\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\nrx_bytes=12\ntx_bytes=34\nno equals sign\nallowed_ip=x\n"
      "public_key={}\nlast_handshake_time_sec=0\nrx_bytes=-1\ntx_bytes=1x\n"
      "public_key=zz\nendpoint=1.2.3.4:5\nlast_handshake_time_sec=nope\n"
      "public_key={}\nrx_bytes=18446744073709551615\n",
      Key(0x99).Hex(), a.Hex(), b.Hex(), b.Hex());
  auto got = ParseStatus(text);
  // Four public_key lines make three entries, since b appears twice.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[a].Endpoint, "node:7");
  EXPECT_EQ(got[a].LastHandshake, base::Time::Unix(1700000000));
  EXPECT_EQ(got[a].RxBytes, 12u);
  EXPECT_EQ(got[a].TxBytes, 34u);
  // The later entry for b wins whole.
  EXPECT_EQ(got[b].RxBytes, 18446744073709551615u);
  // The first block's fields must be gone, as the second one carries no handshake line.
  EXPECT_TRUE(got[b].LastHandshake.IsZero());
  // The key zz does not decode, so its block lands under the zero key.
  EXPECT_EQ(got[keys::PublicKey()].Endpoint, "1.2.3.4:5");
  // The text nope falls back to 0, which sets no time.
  EXPECT_TRUE(got[keys::PublicKey()].LastHandshake.IsZero());
  // Without a public_key line no entry is ever begun.
  EXPECT_TRUE(ParseStatus("private_key=00\nlisten_port=1\n").empty());
}

TEST(DecodeHex, LengthCaseAndBadPairs) {
  std::string upper = Key(0xab).Hex();
  // Hex() writes lower case, so the letters are raised to show that both cases decode.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*decodeHex(upper), Key(0xab));
  EXPECT_EQ(decodeHex(std::string(63, 'a')).error().Message(), "bad hex key length");
  // An even count is not enough: 66 digits form whole pairs but are still too long.
  EXPECT_EQ(decodeHex(std::string(66, 'a')).error().Message(), "bad hex key length");
  // The first 31 pairs are valid, so the error must name the last one.
  EXPECT_EQ(decodeHex(std::string(62, '0') + "g1").error().Message(),
            "parse hex \"g1\": invalid syntax");
  // std::from_chars takes no plus sign, so +1 is not read as 1.
  EXPECT_FALSE(decodeHex(std::string(62, '0') + "+1"));
}

}  // namespace
}  // namespace zarkel::engine

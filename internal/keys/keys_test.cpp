/*
 * Checks the keys against fixed vectors, chosen random sources and their own text forms. Public
 * keys must match the published X25519 pairs, new keys must carry the clamped bits, and parsing
 * must undo String and refuse near misses with one message.
 */
#include "internal/keys/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace zarkel::keys {
namespace {

KeyBytes FromHex(std::string_view hex) {
  KeyBytes b{};
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(b.data(), b.size(), hex.data(), hex.size(), nullptr, &len, nullptr), 0);
  EXPECT_EQ(len, 32u);
  return b;
}

TEST(Keys, RFC7748Vectors) {
  struct Case {
    std::string_view priv, pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    // These scalars are not clamped (0x77 has its low bits set), and Hex must show them so; X25519
    // clamps a copy while it computes.
    PrivateKey priv(FromHex(c.priv));
    EXPECT_EQ(priv.Hex(), c.priv);
    EXPECT_EQ(priv.Public().Hex(), c.pub);
  }
}

TEST(Keys, NewKeysAreClampedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto k = NewPrivateKey();
    ASSERT_TRUE(k.has_value());
    const auto& b = k->Bytes();
    // Low three bits clear; a last byte between 0x40 and 0x7F means bit 254 set and bit 255 clear.
    EXPECT_EQ(b[0] % 8, 0);
    EXPECT_GE(b[31], 0x40);
    EXPECT_LE(b[31], 0x7F);
    // Private and public texts share one set, so 64 rounds must give 128 different strings.
    EXPECT_TRUE(seen.insert(k->String()).second);
    EXPECT_TRUE(seen.insert(k->Public().String()).second);
    EXPECT_EQ(k->Public(), k->Public());
  }
}

TEST(Keys, RandomSourceDecidesTheKey) {
  auto failed = NewPrivateKey([](std::span<uint8_t>) { return base::Errno("getentropy", "", EIO); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "keys: random source: getentropy: input/output error");
  EXPECT_EQ(base::ErrnoOf(failed.error()), EIO);

  auto ones = NewPrivateKey([](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    return base::Error();
  });
  ASSERT_TRUE(ones.has_value());
  EXPECT_EQ(ones->Hex(), "f8" + std::string(60, 'f') + "7f");
}

TEST(Keys, TextForms) {
  auto k = NewPrivateKey().value();
  std::string s = k.String();
  // 32 bytes are ten groups of three and two bytes over: 40 characters, then three and a single
  // '='.
  ASSERT_EQ(s.size(), 44u);
  EXPECT_EQ(s[43], '=');
  EXPECT_NE(s[42], '=');
  EXPECT_EQ(k.Hex().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(k.Hex().size(), 64u);

  EXPECT_EQ(ParsePrivateKey(s).value(), k);
  EXPECT_EQ(ParsePublicKey(k.Public().String()).value(), k.Public());
}

TEST(Keys, ParseErrors) {
  std::string good = NewPrivateKey().value().String();
  // Valid base64 of 31 and 33 bytes.
  char b31[64], b33[64];
  // Both also encode to 44 characters (31 bytes with two '=', 33 with none), so the text length
  // alone can't tell them from a key.
  uint8_t raw[33] = {};
  sodium_bin2base64(b31, sizeof(b31), raw, 31, sodium_base64_VARIANT_ORIGINAL);
  sodium_bin2base64(b33, sizeof(b33), raw, 33, sodium_base64_VARIANT_ORIGINAL);
  for (std::string bad : {good.substr(0, 43), good + "\n", good + " ", " " + good,
                          std::string(b31), std::string(b33), std::string(""),
                          std::string(44, '!'), good.substr(0, 42) + "?="}) {
    auto priv = ParsePrivateKey(bad);
    ASSERT_FALSE(priv.has_value()) << bad;
    EXPECT_EQ(priv.error().Message(), "keys: invalid base64 key");
    EXPECT_FALSE(ParsePublicKey(bad).has_value()) << bad;
  }
}

TEST(Keys, IsZero) {
  EXPECT_TRUE(PrivateKey().IsZero());
  EXPECT_TRUE(PublicKey().IsZero());
  KeyBytes one{};
  // Set in the last byte alone, so a check that stopped early would miss it.
  one[31] = 1;
  EXPECT_FALSE(PrivateKey(one).IsZero());
  EXPECT_FALSE(PublicKey(one).IsZero());
  EXPECT_NE(PrivateKey(one), PrivateKey());
}

}  // namespace
}  // namespace zarkel::keys

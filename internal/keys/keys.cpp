/*
 * Makes, parses and prints 32-byte Curve25519 keys with libsodium. New keys take their bytes from
 * a random source and are clamped before they become a PrivateKey, while parsed ones pass through
 * parse32 unchanged. Init guards the decoding and the X25519 step, and failures come back as
 * errors or, from Public, as the zero key.
 */
#include "internal/keys/keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace zarkel::keys {

namespace {

// sodium_init gives 1 when the library is already set up, so only negative values are failures.
// The static runs it once, also with several threads.
bool Init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool AllZero(const KeyBytes& b) { return sodium_is_zero(b.data(), b.size()) == 1; }

std::string Base64(const KeyBytes& b) {
  // 32 bytes make 44 characters; with the closing NUL that is 45.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof(out), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string Hex(const KeyBytes& b) {
  char out[65];
  sodium_bin2hex(out, sizeof(out), b.data(), b.size());
  return out;
}

base::Result<KeyBytes> parse32(std::string_view text) {
  KeyBytes b{};
  size_t len = 0;
  const char* end = nullptr;
  // Without an `ignore` set and with an end pointer, anything that is not
  // part of the padded base64 stops the decoding before the end.
  if (!Init() || sodium_base642bin(b.data(), b.size(), text.data(), text.size(), nullptr, &len,
                                   &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != b.size() || end != text.data() + text.size()) {
    return std::unexpected(base::NewError("keys: invalid base64 key"));
  }
  return b;
}

}  // namespace

bool PublicKey::IsZero() const { return AllZero(b_); }
std::string PublicKey::String() const { return Base64(b_); }
std::string PublicKey::Hex() const { return keys::Hex(b_); }

bool PrivateKey::IsZero() const { return AllZero(b_); }
std::string PrivateKey::String() const { return Base64(b_); }
std::string PrivateKey::Hex() const { return keys::Hex(b_); }

PublicKey PrivateKey::Public() const {
  KeyBytes pub{};
  if (!Init() || crypto_scalarmult_curve25519_base(pub.data(), b_.data()) != 0) return {};
  return PublicKey(pub);
}

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  return sodium_memcmp(a.b_.data(), b.b_.data(), a.b_.size()) == 0;
}

base::Error SystemRandom(std::span<uint8_t> out) {
  // getentropy gives at most 256 bytes a call.
  for (size_t at = 0; at < out.size(); at += 256) {
    // For 600 bytes the calls ask for 256, 256 and 88.
    if (::getentropy(out.data() + at, std::min<size_t>(256, out.size() - at)) != 0) {
      return base::Errno("getentropy", "", errno);
    }
  }
  return {};
}

base::Result<PrivateKey> NewPrivateKey(const RandomSource& random) {
  KeyBytes b;
  // The source may have filled part of the key before it failed, so the buffer is wiped.
  if (auto err = random(b)) {
    sodium_memzero(b.data(), b.size());
    return std::unexpected(base::Wrap(err, "keys: random source"));
  }
  // Clears the low three bits and bit 255, and sets bit 254: 32 bytes of 0xFF become f8, thirty
  // times ff, 7f.
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  return PrivateKey(b);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  auto b = parse32(text);
  if (!b) return std::unexpected(b.error());
  return PrivateKey(*b);
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto b = parse32(text);
  if (!b) return std::unexpected(b.error());
  return PublicKey(*b);
}

}  // namespace zarkel::keys

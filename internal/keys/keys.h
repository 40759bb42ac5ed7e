// The device's WireGuard identity: Curve25519 key pairs and their two text
// forms. Base64 (44 characters, padded) is how keys are stored and sent to
// the control server; 64 lower-case hexadecimal digits is how the WireGuard
// configuration text takes them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::keys {

using KeyBytes = std::array<uint8_t, 32>;

// A Curve25519 public value (RFC 7748 u-coordinate). All zero means no key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const KeyBytes& b) : b_(b) {}

  bool IsZero() const;
  std::string String() const;  // base64
  std::string Hex() const;
  const KeyBytes& Bytes() const { return b_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyBytes b_{};
};

// A Curve25519 private scalar, clamped when made here. A plain value: copied
// and compared byte by byte (in constant time). All zero means no key.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(const KeyBytes& b) : b_(b) {}

  bool IsZero() const;
  // X25519 of the key and the base point; the zero key when X25519 fails.
  PublicKey Public() const;
  std::string String() const;  // base64
  std::string Hex() const;
  const KeyBytes& Bytes() const { return b_; }

  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

 private:
  KeyBytes b_{};
};

// Fills out with random bytes, or says why it cannot.
using RandomSource = std::function<base::Error(std::span<uint8_t> out)>;

// The system's random source (getentropy).
base::Error SystemRandom(std::span<uint8_t> out);

// 32 bytes from the random source, clamped as RFC 7748 says. A failing
// source is an error ("keys: random source: ..."), never a crash.
base::Result<PrivateKey> NewPrivateKey(const RandomSource& random = SystemRandom);

// Parse the base64 text of a key, exactly as written (white space around it
// makes it invalid); the bytes are taken as they are, not clamped. Failure:
// "keys: invalid base64 key".
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);
base::Result<PublicKey> ParsePublicKey(std::string_view text);

}  // namespace zarkel::keys

// The primitives of the handshake: BLAKE2s hashing and MACs, HMAC-BLAKE2s
// and the HKDF built on it, X25519, the two AEADs and TAI64N time stamps.
// Hashing and ChaCha20-Poly1305 come from OpenSSL, everything else from
// libsodium; only the HMAC/HKDF composition and TAI64N are written here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "internal/base/time.h"

namespace zarkel::wg {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kXNonceSize = 24;

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;
using Bytes = std::span<const uint8_t>;

// Loads libsodium once; every other call here relies on it.
void InitCrypto();

// BLAKE2s-256 of the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output; key is 16 or 32 bytes.
Mac Blake2sMac(Bytes key, Bytes data);
// HMAC (RFC 2104) over BLAKE2s-256, 64-byte block.
Hash HmacBlake2s(Bytes key, Bytes data);
// HKDF as the handshake uses it: T0 = HMAC(key, input), T1 = HMAC(T0, 1),
// Ti = HMAC(T0, T(i-1) || i). Writes n (1 to 3) outputs.
void Kdf(Bytes key, Bytes input, size_t n, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// X25519. False when the result is all zero (a low-order point).
bool DH(Key& out, const Key& private_key, const Key& public_key);
Key PublicFromPrivate(const Key& private_key);
Key NewPrivate();

// ChaCha20-Poly1305 (IETF) with the 64-bit counter as nonce, little-endian
// behind four zero bytes. Seal writes in.size() + 16 bytes to out; Open
// writes in.size() - 16 and fails on a bad tag or short input. out may be
// in (in place).
void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad);
bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad);
// XChaCha20-Poly1305 for cookie replies.
void XSeal(uint8_t* out, Bytes key, const uint8_t* nonce, Bytes in, Bytes ad);
bool XOpen(uint8_t* out, Bytes key, const uint8_t* nonce, Bytes in, Bytes ad);

// The TAI64N label of t: seconds plus 2^62 + 10 as 8 big-endian bytes,
// then nanoseconds as 4 big-endian bytes, so that later stamps compare
// greater byte by byte.
Timestamp Tai64n(base::Time t);

void RandomBytes(std::span<uint8_t> out);
void Wipe(std::span<uint8_t> secret);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(std::span<uint8_t>(a));
}
// Constant-time equality.
bool Equal(Bytes a, Bytes b);

}  // namespace zarkel::wg

// ChaCha20-Poly1305 (IETF, RFC 8439) from OpenSSL, whose vector code is
// about three times as fast as libsodium's on large buffers and half again
// as fast on packets. Shared by the tunnel and the backup's sealing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarkel::base {

inline constexpr size_t kAEADKeySize = 32;
inline constexpr size_t kAEADNonceSize = 12;
inline constexpr size_t kAEADTagSize = 16;

// Seals in into out and writes the tag behind it (in.size() + 16 bytes).
// out may be in.data() (in place). Aborts on OpenSSL's failure, which valid
// sizes never cause.
void ChaChaPolySeal(uint8_t* out, const uint8_t* key, const uint8_t* nonce,
                    std::span<const uint8_t> in, std::span<const uint8_t> ad);
// Opens in (sealed text, then the tag) into out (in.size() - 16 bytes); false
// on a short input or a tag that does not match, and then out holds zeros,
// never what a forged message decrypted to. out may be in.data().
bool ChaChaPolyOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce,
                    std::span<const uint8_t> in, std::span<const uint8_t> ad);

}  // namespace zarkel::base

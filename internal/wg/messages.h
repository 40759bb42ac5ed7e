// The four message layouts on the wire. All integers are little-endian;
// every offset and size here is the one the protocol paper gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarkel::wg {

enum MessageType : uint8_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

// Handshake initiation: type, 3 reserved, sender, ephemeral, sealed static,
// sealed timestamp, mac1, mac2.
namespace initiation {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = 8;
inline constexpr size_t kStatic = 40;     // 32 + 16
inline constexpr size_t kTimestamp = 88;  // 12 + 16
inline constexpr size_t kMac1 = 116;
inline constexpr size_t kMac2 = 132;
inline constexpr size_t kSize = 148;
}  // namespace initiation

// Handshake response: type, 3 reserved, sender, receiver, ephemeral, sealed
// nothing, mac1, mac2.
namespace response {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = 8;
inline constexpr size_t kEphemeral = 12;
inline constexpr size_t kEmpty = 44;  // 0 + 16
inline constexpr size_t kMac1 = 60;
inline constexpr size_t kMac2 = 76;
inline constexpr size_t kSize = 92;
}  // namespace response

// Cookie reply: type, 3 reserved, receiver, 24-byte nonce, sealed cookie.
namespace cookie_reply {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = 8;
inline constexpr size_t kCookie = 32;  // 16 + 16
inline constexpr size_t kSize = 64;
}  // namespace cookie_reply

// Transport data: type, 3 reserved, receiver, counter, sealed packet.
namespace transport {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = 8;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMinSize = 32;  // header and an empty sealed packet
}  // namespace transport

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Load64(const uint8_t* p) {
  return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32;
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The first word: type and three zero bytes.
inline void StoreType(uint8_t* p, MessageType t) { Store32(p, t); }

}  // namespace zarkel::wg

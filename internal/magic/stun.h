// The slice of STUN (RFC 5389) the mesh bind speaks: binding requests
// without attributes, and binding success responses carrying the mapped
// address (XOR-MAPPED-ADDRESS preferred over MAPPED-ADDRESS).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/relay/relay.h"

namespace zarkel::magic {

using TxID = std::array<uint8_t, 12>;

inline constexpr size_t kSTUNHeaderLen = 20;
inline constexpr std::array<uint8_t, 4> kSTUNCookie = {0x21, 0x12, 0xA4, 0x42};

struct BindingRequest {
  std::array<uint8_t, kSTUNHeaderLen> msg;
  TxID tx;
};
// A 20-byte binding request with a transaction id from a cryptographic
// random source.
BindingRequest newBindingRequest();

// At least 20 bytes, the magic cookie in bytes 4-7 and the top two bits of
// byte 0 clear. Such a datagram is never handed to the WireGuard device.
bool isSTUN(std::span<const uint8_t> msg);

struct BindingResponse {
  relay::AddrPort addr;  // as carried (not unmapped)
  TxID tx;
};
// Errors: "not a binding response", "short stun message", "no mapped
// address". The attribute walk never reads past the attribute region; an
// attribute that overruns it ends the walk with what was found so far.
base::Result<BindingResponse> parseBindingResponse(std::span<const uint8_t> msg);

}  // namespace zarkel::magic

/*
 * Builds 20-byte STUN binding requests, tells STUN datagrams from others by their header, and
 * extracts the mapped address from a binding success response. Parsing starts with the header
 * test, so later steps can index the first 20 bytes, and then walks the attributes inside the
 * declared length. The transaction id is handed back with the address, not compared: matching it
 * to a request is left to the caller.
 */
#include "internal/magic/stun.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace zarkel::magic {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// An address attribute's value; XOR-MAPPED-ADDRESS is undone against the
// cookie and transaction id at msg[4..20).
std::optional<relay::AddrPort> DecodeAddress(std::span<const uint8_t> v, bool xored,
                                             std::span<const uint8_t> msg) {
  // Needs at least 8 bytes in v, which the attribute walk checks before calling; only the IPv6
  // branch needs 20.
  uint8_t family = v[1];
  uint16_t port = U16(&v[2]);
  // For example, 0xA147 on the wire XOR 0x2112 gives 0x8055, port 32853.
  if (xored) port ^= static_cast<uint16_t>(kSTUNCookie[0] << 8 | kSTUNCookie[1]);
  if (family == 1) {
    std::array<uint8_t, 4> b;
    for (size_t i = 0; i < 4; i++) b[i] = v[4 + i] ^ (xored ? msg[4 + i] : 0);
    return relay::AddrPort{base::Addr::V4(b), port};
  }
  if (family == 2 && v.size() >= 20) {
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; i++) b[i] = v[4 + i] ^ (xored ? msg[4 + i] : 0);
    return relay::AddrPort{base::Addr::V6(b), port};
  }
  return std::nullopt;
}

}  // namespace

BindingRequest newBindingRequest() {
  // Zeroing the struct also sets the length in bytes 2 and 3, since no attributes follow.
  BindingRequest r{};
  randombytes_buf(r.tx.data(), r.tx.size());
  r.msg[0] = kBindingRequest >> 8;
  r.msg[1] = kBindingRequest & 0xff;
  std::copy(kSTUNCookie.begin(), kSTUNCookie.end(), r.msg.begin() + 4);
  std::copy(r.tx.begin(), r.tx.end(), r.msg.begin() + 8);
  return r;
}

bool isSTUN(std::span<const uint8_t> msg) {
  return msg.size() >= kSTUNHeaderLen && (msg[0] & 0xC0) == 0 &&
         std::equal(kSTUNCookie.begin(), kSTUNCookie.end(), msg.begin() + 4);
}

base::Result<BindingResponse> parseBindingResponse(std::span<const uint8_t> msg) {
  if (!isSTUN(msg) || U16(&msg[0]) != kBindingSuccess) {
    return std::unexpected(base::NewError("not a binding response"));
  }
  BindingResponse r;
  std::copy(msg.begin() + 8, msg.begin() + 20, r.tx.begin());
  size_t region = U16(&msg[2]);
  // isSTUN has ensured 20 bytes, so this subtraction cannot wrap.
  if (region > msg.size() - kSTUNHeaderLen) {
    return std::unexpected(base::NewError("short stun message"));
  }
  auto attrs = msg.subspan(kSTUNHeaderLen, region);
  std::optional<relay::AddrPort> mapped, xor_mapped;
  while (attrs.size() >= 4) {
    uint16_t type = U16(&attrs[0]);
    size_t len = U16(&attrs[2]);
    if (attrs.size() < len + 4) break;
    auto value = attrs.subspan(4, len);
    if ((type == kMappedAddress || type == kXorMappedAddress) && len >= 8) {
      bool xored = type == kXorMappedAddress;
      if (auto a = DecodeAddress(value, xored, msg)) (xored ? xor_mapped : mapped) = a;
    }
    // Values are padded to four bytes but len excludes the padding: len 3 steps 8 bytes, len 8
    // steps 12.
    size_t step = 4 + (len + 3) / 4 * 4;
    if (step > attrs.size()) break;
    attrs = attrs.subspan(step);
  }
  if (xor_mapped) {
    r.addr = *xor_mapped;
  } else if (mapped) {
    r.addr = *mapped;
  } else {
    return std::unexpected(base::NewError("no mapped address"));
  }
  return r;
}

}  // namespace zarkel::magic

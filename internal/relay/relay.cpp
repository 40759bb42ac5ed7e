/*
 * Turns relay and punch messages into bytes and back, and node ids into endpoint text and back.
 * The encoders and decoders share one pair of big-endian helpers, so both directions agree on byte
 * order. Each decoder checks length before it reads a byte and returns an empty or not-ok result
 * on a mismatch, while the two text parsers return errors with a message. Nothing here keeps state
 * between calls.
 */
#include "internal/relay/relay.h"

#include <algorithm>
#include <charconv>

#include "internal/base/net.h"
#include "internal/base/text.h"

namespace zarkel::relay {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Returns -1 for a non-digit, since 0 is a valid value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Token> ParseToken(std::string_view hex) {
  Token t{};
  // Checking the length first keeps the index 2 * i + 1 below in range.
  if (hex.size() != 2 * t.size()) {
    return std::unexpected(base::NewError("relay: token must be 32 hexadecimal digits"));
  }
  for (size_t i = 0; i < t.size(); i++) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(base::NewError("relay: token must be 32 hexadecimal digits"));
    }
    t[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return t;
}

std::array<uint8_t, kHelloLen> EncodeHello(uint32_t node, const Token& token) {
  std::array<uint8_t, kHelloLen> m{};
  m[0] = kHello;
  PutU32(&m[1], node);
  // The token starts at 5, after one type byte and four node bytes.
  std::copy(token.begin(), token.end(), m.begin() + 5);
  return m;
}

std::optional<Hello> DecodeHello(std::span<const uint8_t> msg) {
  // The exact length makes the copy below fill the token and no more: 21 - 5 = 16 bytes.
  if (msg.size() != kHelloLen || msg[0] != kHello) return std::nullopt;
  Hello h;
  h.node = GetU32(&msg[1]);
  std::copy(msg.begin() + 5, msg.end(), h.token.begin());
  return h;
}

std::vector<uint8_t> EncodeHelloAck(const AddrPort& seen) {
  // Unmapping first makes the Is4 test below choose the 7-byte form for an IPv4-mapped address
  // too.
  AddrPort a = seen.Unmap();
  std::vector<uint8_t> m = {kHelloAck, static_cast<uint8_t>(a.port >> 8),
                            static_cast<uint8_t>(a.port)};
  if (a.addr.Is4()) {
    auto b = a.addr.As4();
    m.insert(m.end(), b.begin(), b.end());
  } else {
    auto b = a.addr.As16();
    m.insert(m.end(), b.begin(), b.end());
  }
  return m;
}

std::optional<AddrPort> DecodeHelloAck(std::span<const uint8_t> msg) {
  if (msg.size() < 3 || msg[0] != kHelloAck) return std::nullopt;
  // High byte first: 0xC3, 0x50 gives 50000.
  uint16_t port = static_cast<uint16_t>(msg[1] << 8 | msg[2]);
  if (msg.size() == 7) return AddrPort{base::Addr::V4({msg[3], msg[4], msg[5], msg[6]}), port};
  if (msg.size() == 19) {
    std::array<uint8_t, 16> b;
    std::copy(msg.begin() + 3, msg.end(), b.begin());
    return AddrPort{base::Addr::V6(b), port};
  }
  return std::nullopt;
}

void PutDataHeader(std::span<uint8_t> buf, uint8_t type, uint32_t node) {
  buf[0] = type;
  PutU32(&buf[1], node);
}

DataHeader ReadDataHeader(std::span<const uint8_t> msg) {
  if (msg.size() < kDataHeaderLen) return {};
  DataHeader h;
  h.type = msg[0];
  // `ok` is set only here, so callers must test it before using `node`; another type leaves `node`
  // at 0.
  if (h.type == kDataToRelay || h.type == kDataFromRelay) {
    h.node = GetU32(&msg[1]);
    h.ok = true;
  }
  return h;
}

std::array<uint8_t, kPunchLen> EncodePunch(uint32_t node) {
  std::array<uint8_t, kPunchLen> m{kPunchMarker, 1};
  PutU32(&m[2], node);
  return m;
}

std::optional<uint32_t> DecodePunch(std::span<const uint8_t> msg) {
  // A minimum length, unlike the exact one of the hello, so trailing bytes don't matter.
  if (msg.size() < kPunchLen || msg[0] != kPunchMarker || msg[1] != 1) return std::nullopt;
  return GetU32(&msg[2]);
}

std::string Endpoint::DstToString() const { return fmt::format("node:{}", node_); }

std::string Endpoint::DstToBytes() const {
  // Sized up front because PutU32 writes in place. The result may hold zero bytes, so use its size
  // and not a terminator.
  std::string b(4, '\0');
  PutU32(reinterpret_cast<uint8_t*>(b.data()), node_);
  return b;
}

base::Result<std::shared_ptr<const Endpoint>> ParseEndpointString(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  constexpr std::string_view kPrefix = "node:";
  if (!t.starts_with(kPrefix)) {
    return std::unexpected(
        base::Errorf("magic: endpoint {} must look like node:<id>", base::Quote(t)));
  }
  std::string_view digits = t.substr(kPrefix.size());
  uint32_t id = 0;
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // `ec` catches overflow, as with 4294967296, and `end` catches digits followed by other text, as
  // in 0x10.
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(base::Errorf("magic: bad node id in {}", base::Quote(t)));
  }
  return std::make_shared<const Endpoint>(id);
}

}  // namespace zarkel::relay

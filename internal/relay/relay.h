// The relay protocol and the node endpoints of the mesh bind.
//
// Four UDP messages pass between a device's mesh socket and the relay (a
// hello carrying the device's node id and relay token, its acknowledgement
// carrying the public address the relay saw, and data framed with a node id
// in each direction); a six-byte punch passes directly between devices. Each
// message is one datagram; integers are big-endian. The codecs never fail
// loudly: a malformed message decodes to nothing and the caller drops it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/wg/conn.h"

namespace zarkel::relay {

// The address type moved to base; the old names stay for the mesh code.
using AddrPort = base::AddrPort;
using AddrPortHash = base::AddrPortHash;
using base::ParseAddrPort;

// The relay token: a credential the control server issues (as 32 hex
// digits). Hellos carry it as it is; it is never logged.
using Token = std::array<uint8_t, 16>;

// Exactly 32 hexadecimal digits (either case) into a token.
base::Result<Token> ParseToken(std::string_view hex);

// Message types (the first byte of every relay message).
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kHelloAck = 2;
inline constexpr uint8_t kDataToRelay = 3;
inline constexpr uint8_t kDataFromRelay = 4;

inline constexpr size_t kHelloLen = 21;
inline constexpr size_t kDataHeaderLen = 5;

// The 21-byte hello: type 1, the sender's node id, the token.
std::array<uint8_t, kHelloLen> EncodeHello(uint32_t node, const Token& token);

struct Hello {
  uint32_t node = 0;
  Token token{};
};
// A hello of exactly 21 bytes; anything else is none.
std::optional<Hello> DecodeHello(std::span<const uint8_t> msg);

// The acknowledgement of a hello received from `seen`: 7 bytes for IPv4,
// 19 for IPv6 (an IPv4-mapped address goes out as IPv4).
std::vector<uint8_t> EncodeHelloAck(const AddrPort& seen);
// The address an acknowledgement carries, as received (a 19-byte one stays
// IPv6 even when it is IPv4-mapped). None for anything but a type-2
// message of 7 or 19 bytes.
std::optional<AddrPort> DecodeHelloAck(std::span<const uint8_t> msg);

// Writes the type byte and the node id into buf[0..5). buf holds at least
// kDataHeaderLen bytes; the packet goes behind the header.
void PutDataHeader(std::span<uint8_t> buf, uint8_t type, uint32_t node);

struct DataHeader {
  uint8_t type = 0;
  uint32_t node = 0;
  bool ok = false;  // a type-3 or type-4 message of at least 5 bytes
};
// Under 5 bytes: all zero, not ok. Another type than 3 or 4: that type,
// node 0, not ok.
DataHeader ReadDataHeader(std::span<const uint8_t> msg);

// The hole punch: 0xBB, 0x01, the sender's node id.
inline constexpr uint8_t kPunchMarker = 0xBB;
inline constexpr size_t kPunchLen = 6;
std::array<uint8_t, kPunchLen> EncodePunch(uint32_t node);
// The sender of a punch: at least 6 bytes, 0xBB, 0x01 (bytes after the
// sixth are ignored). None otherwise.
std::optional<uint32_t> DecodePunch(std::span<const uint8_t> msg);

// A WireGuard endpoint that names a peer by node id ("node:42"). The bind
// decides at send time where a packet for it goes. An endpoint made by the
// mesh bind's receive path also remembers the address its datagram came
// from directly, so that the bind can move the peer's path there once the
// device has authenticated that datagram.
class Endpoint final : public wg::Endpoint {
 public:
  explicit Endpoint(uint32_t node, std::optional<AddrPort> source = std::nullopt)
      : node_(node), source_(source) {}

  uint32_t NodeID() const { return node_; }
  // Where the datagram came from when it arrived directly; none for
  // endpoints parsed from text and for relayed datagrams.
  const std::optional<AddrPort>& Source() const { return source_; }

  // "node:" and the id in decimal.
  std::string DstToString() const override;
  // The node id, 4 bytes, most significant first.
  std::string DstToBytes() const override;

 private:
  uint32_t node_;
  std::optional<AddrPort> source_;
};

// "node:<id>" after trimming white space; the id is decimal digits only
// (leading zeros allowed) up to 4294967295. Errors: `magic: endpoint "x"
// must look like node:<id>` and `magic: bad node id in "x"`.
base::Result<std::shared_ptr<const Endpoint>> ParseEndpointString(std::string_view text);

}  // namespace zarkel::relay

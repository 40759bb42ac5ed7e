// IP addresses and prefixes as values.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::base {

class Addr {
 public:
  // The invalid address.
  Addr() = default;
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(std::array<uint8_t, 16> b);

  bool IsValid() const { return kind_ != Kind::None; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // IPv4 bytes (only for Is4) and the 16-byte form (IPv4 mapped as ::ffff:a.b.c.d).
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int BitLen() const;

  bool IsLoopback() const;

  // Dotted decimal for IPv4, RFC 5952 for IPv6, "invalid IP" when invalid.
  std::string String() const;

  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  enum class Kind : uint8_t { None, V4, V6 };
  Kind kind_ = Kind::None;
  std::array<uint8_t, 16> bytes_{};
};

// Reads an IPv4 address in strict dotted decimal (four numbers 0-255, no
// leading zeros) or an IPv6 address (no zone).
Result<Addr> ParseAddr(std::string_view text);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {}

  Addr Address() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // Whether a (of the same family) lies inside the prefix.
  bool Contains(Addr a) const;
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  std::string String() const;

  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Reads "addr/bits"; the address keeps its host bits (see Masked).
Result<Prefix> ParsePrefix(std::string_view text);

// An IP address with a UDP port.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // The same address with an IPv4-mapped IPv6 address turned into IPv4.
  AddrPort Unmap() const;
  // "192.0.2.1:41641", "[2001:db8::1]:41641".
  std::string String() const;

  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

// Reads "a.b.c.d:port" or "[v6]:port" (IP literals only).
Result<AddrPort> ParseAddrPort(std::string_view text);

struct AddrPortHash {
  size_t operator()(const AddrPort& a) const;
};

}  // namespace zarkel::base

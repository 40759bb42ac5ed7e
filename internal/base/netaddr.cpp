/*
 * Turns text into IP addresses, prefixes and address-with-port values and back, and does the
 * prefix arithmetic. Both families share one 16-byte form, with IPv4 in the last four bytes behind
 * ::ffff:, and a separate kind tells them apart. ParsePrefix and ParseAddrPort split off the
 * number at the end and hand the rest to ParseAddr, which picks the family by looking for a colon.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "internal/base/net.h"
#include "internal/base/text.h"

namespace zarkel::base {

namespace {

// Addr::V4 writes these bytes and Unmap compares against them, so both must use the same constant.
constexpr std::array<uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error BadAddr(std::string_view text) { return Errorf("invalid IP address {}", Quote(text)); }

bool ParseV4(std::string_view text, std::array<uint8_t, 4>& out) {
  size_t part = 0;
  while (part < 4) {
    size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') len++;
    // Three digits at most keep the number below 1000, so from_chars cannot overflow and its
    // result needs no check. "0" passes, "01" does not.
    if (len == 0 || len > 3 || (len > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + len, value);
    if (value > 255) return false;
    out[part++] = static_cast<uint8_t>(value);
    text.remove_prefix(len);
    if (part < 4) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
  }
  // After the fourth number nothing may follow: "1.2.3.4.5" gets here with ".5" left over and
  // fails.
  return text.empty();
}

}  // namespace

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::V4;
  std::copy(kV4Mapped.begin(), kV4Mapped.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.bytes_ = b;
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

int Addr::BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) return *this == V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return false;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    auto b = As4();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  if (Is6() && inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf))) return buf;
  return "invalid IP";
}

Result<Addr> ParseAddr(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b;
    if (!ParseV4(text, b)) return std::unexpected(BadAddr(text));
    return Addr::V4(b);
  }
  std::array<uint8_t, 16> b;
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), b.data()) != 1) return std::unexpected(BadAddr(text));
  return Addr::V6(b);
}

bool Prefix::Contains(Addr a) const {
  // The two family tests together also turn away an invalid a, which is neither IPv4 nor IPv6.
  if (!IsValid() || a.Is4() != addr_.Is4() || a.Is6() != addr_.Is6()) return false;
  int offset = addr_.Is4() ? 96 : 0;
  auto x = addr_.As16();
  auto y = a.As16();
  int bits = bits_;
  for (int i = offset / 8; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int i = 0; i < 128 - offset; i++) {
    if (i >= bits_) b[(offset + i) / 8] &= static_cast<uint8_t>(~(0x80 >> ((offset + i) % 8)));
  }
  Addr masked = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(masked, bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  auto bad = [&] { return std::unexpected(Errorf("invalid IP prefix {}", Quote(text))); };
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return bad();
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return bad();
  Prefix p(*addr, bits);
  // The upper limit depends on the family: 33 fails for IPv4 but is fine for IPv6. A "-1", which
  // from_chars accepts, is also refused here.
  if (!p.IsValid()) return bad();
  return p;
}

AddrPort AddrPort::Unmap() const {
  if (!addr.Is6()) return *this;
  auto b = addr.As16();
  if (!std::equal(kV4Mapped.begin(), kV4Mapped.end(), b.begin())) return *this;
  return {Addr::V4({b[12], b[13], b[14], b[15]}), port};
}

std::string AddrPort::String() const { return JoinHostPort(addr.String(), port); }

Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  auto addr = ParseAddr(hp->first);
  if (!addr) return std::unexpected(addr.error());
  return AddrPort{*addr, hp->second};
}

size_t AddrPortHash::operator()(const AddrPort& a) const {
  auto b = a.addr.As16();
  // An IPv4 address and its mapped IPv6 form have identical bytes but compare unequal; mixing in
  // the family keeps their hashes from starting out the same.
  size_t h = std::hash<uint16_t>()(a.port) ^ (a.addr.Is6() ? 0x9e3779b9u : 0);
  for (uint8_t byte : b) h = h * 131 + byte;
  return h;
}

}  // namespace zarkel::base

/*
 * Maps address prefixes to peers. Each prefix is stored under its length and its masked address,
 * and a lookup masks the address to each length in use, longest first, until a key matches.
 * Addresses are loaded big-endian, so the first address bit is the top bit of the integer and
 * masks keep the left end. IPv4 and IPv6 have separate tables.
 */
#include "internal/wg/allowed_ips.h"

#include <algorithm>

namespace zarkel::wg {
namespace {

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. Mask4(8) is
// 0xff000000.
uint32_t Mask4(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// Accepts counts outside 0 to 64, since Lookup6 passes bits and bits - 64 for the two halves: /48
// gives 48 and -16, /112 gives 112 and 48.
uint64_t Mask64(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

uint32_t Load4(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

void AllowedIPs::Insert(const base::Prefix& prefix, Peer* peer) {
  base::Prefix p = prefix.Masked();
  if (p.Address().Is4()) {
    auto b = p.Address().As4();
    // Assigning through [] replaces an earlier owner, so a prefix has one peer at most.
    v4_.by_length[p.Bits()][Load4(b.data())] = peer;
  } else {
    auto b = p.Address().As16();
    v6_.by_length[p.Bits()][Key16{LoadBE64(b.data()), LoadBE64(b.data() + 8)}] = peer;
  }
}

void AllowedIPs::RemovePeer(const Peer* peer) {
  auto sweep = [peer](auto& family) {
    for (auto it = family.by_length.begin(); it != family.by_length.end();) {
      std::erase_if(it->second, [peer](const auto& e) { return e.second == peer; });
      // Drops lengths left without entries, so lookups do not probe them. erase returns the next
      // iterator, as the erased one is no longer valid.
      it = it->second.empty() ? family.by_length.erase(it) : std::next(it);
    }
  };
  sweep(v4_);
  sweep(v6_);
}

std::vector<base::Prefix> AllowedIPs::EntriesFor(const Peer* peer) const {
  std::vector<base::Prefix> v4, v6;
  for (const auto& [bits, m] : v4_.by_length) {
    for (const auto& [k, p] : m) {
      if (p != peer) continue;
      v4.emplace_back(base::Addr::V4({static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                                      static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)}),
                      bits);
    }
  }
  for (const auto& [bits, m] : v6_.by_length) {
    for (const auto& [k, p] : m) {
      if (p != peer) continue;
      std::array<uint8_t, 16> b;
      for (int i = 0; i < 8; i++) {
        // Undoes LoadBE64: byte 0 comes from the top 8 bits (shift 56), byte 7 from the lowest
        // (shift 0).
        b[i] = static_cast<uint8_t>(k.hi >> (56 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(k.lo >> (56 - 8 * i));
      }
      v6.emplace_back(base::Addr::V6(b), bits);
    }
  }
  // The hash maps have no fixed order, so sorting is what makes the result repeatable.
  auto order = [](const base::Prefix& a, const base::Prefix& b) {
    if (a.Address() != b.Address()) return a.Address() < b.Address();
    return a.Bits() < b.Bits();
  };
  std::sort(v4.begin(), v4.end(), order);
  std::sort(v6.begin(), v6.end(), order);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

Peer* AllowedIPs::Lookup4(const uint8_t* ip) const {
  uint32_t a = Load4(ip);
  for (const auto& [bits, m] : v4_.by_length) {
    auto it = m.find(a & Mask4(bits));
    // Lengths run downwards, so the first hit is the longest prefix. A /0 entry is stored under
    // key 0 and matches every address.
    if (it != m.end()) return it->second;
  }
  return nullptr;
}

Peer* AllowedIPs::Lookup6(const uint8_t* ip) const {
  uint64_t hi = LoadBE64(ip), lo = LoadBE64(ip + 8);
  for (const auto& [bits, m] : v6_.by_length) {
    auto it = m.find(Key16{hi & Mask64(bits), lo & Mask64(bits - 64)});
    if (it != m.end()) return it->second;
  }
  return nullptr;
}

Peer* AllowedIPs::Lookup(const base::Addr& addr) const {
  if (addr.Is4()) return Lookup4(addr.As4().data());
  if (addr.Is6()) return Lookup6(addr.As16().data());
  return nullptr;
}

}  // namespace zarkel::wg

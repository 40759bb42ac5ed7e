// The allowed-IPs table: which peer an address belongs to, by longest
// prefix, for IPv4 and IPv6. It routes outgoing packets and vouches for
// the inner source of incoming ones. Not thread-safe: the device's
// configuration lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "internal/base/netaddr.h"

namespace zarkel::wg {

class Peer;

class AllowedIPs {
 public:
  // Gives the prefix (host bits cleared) to peer, taking it from any peer
  // that had it.
  void Insert(const base::Prefix& prefix, Peer* peer);
  // Removes every prefix of peer.
  void RemovePeer(const Peer* peer);
  // The prefixes of peer, IPv4 before IPv6, each family by address then
  // length.
  std::vector<base::Prefix> EntriesFor(const Peer* peer) const;

  // The peer owning the longest prefix that holds the address, or null.
  // ip points at 4 or 16 address bytes.
  Peer* Lookup4(const uint8_t* ip) const;
  Peer* Lookup6(const uint8_t* ip) const;
  Peer* Lookup(const base::Addr& addr) const;

 private:
  struct Key16 {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const Key16&, const Key16&) = default;
  };
  struct Hash16 {
    size_t operator()(const Key16& k) const { return k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo; }
  };
  // One map per prefix length in use, longest first, so a lookup tries only
  // the lengths that exist (usually /32 or /128 and a few short ones).
  template <class K, class H>
  struct Family {
    std::map<int, std::unordered_map<K, Peer*, H>, std::greater<int>> by_length;
  };
  Family<uint32_t, std::hash<uint32_t>> v4_;
  Family<Key16, Hash16> v6_;
};

}  // namespace zarkel::wg

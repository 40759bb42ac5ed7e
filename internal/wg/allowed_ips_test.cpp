/*
 * Exercises the allowed-IPs table through its public methods: longest match, separate families,
 * change of owner and removal of a peer. Prefixes and addresses are written as text and parsed by
 * P and A, and Entries turns a peer's prefixes back into text for comparison.
 */
#include "internal/wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarkel::wg {
namespace {

// The table only compares peer pointers; these never get dereferenced.
Peer* const kA = reinterpret_cast<Peer*>(0x10);
Peer* const kB = reinterpret_cast<Peer*>(0x20);
Peer* const kC = reinterpret_cast<Peer*>(0x30);

// P and A dereference the parse result unchecked, so they are only for literals known to be valid.
base::Prefix P(std::string_view s) { return *base::ParsePrefix(s); }
base::Addr A(std::string_view s) { return *base::ParseAddr(s); }

std::vector<std::string> Entries(const AllowedIPs& t, const Peer* p) {
  std::vector<std::string> out;
  for (const auto& e : t.EntriesFor(p)) out.push_back(e.String());
  return out;
}

TEST(AllowedIPs, LongestPrefixWins) {
  AllowedIPs t;
  t.Insert(P("0.0.0.0/0"), kA);
  t.Insert(P("10.0.0.0/8"), kB);
  t.Insert(P("10.1.2.3/32"), kC);
  t.Insert(P("::/0"), kA);
  t.Insert(P("fd00::/8"), kB);
  t.Insert(P("fd00:1::7/128"), kC);
  struct {
    const char* addr;
    Peer* want;
  } cases[] = {
      {"8.8.8.8", kA},     {"10.200.0.1", kB}, {"10.1.2.3", kC},  {"10.1.2.4", kB},
      {"2001:db8::1", kA}, {"fd12::1", kB},    {"fd00:1::7", kC}, {"fd00:1::8", kB},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(A(c.addr)), c.want) << c.addr;
}

TEST(AllowedIPs, FamiliesAreSeparateAndMissesAreNull) {
  AllowedIPs t;
  t.Insert(P("10.0.0.0/8"), kA);
  EXPECT_EQ(t.Lookup(A("11.0.0.1")), nullptr);
  EXPECT_EQ(t.Lookup(A("::ffff:10.0.0.1")), nullptr);  // mapped is IPv6 here
  EXPECT_EQ(t.Lookup(A("::")), nullptr);
}

TEST(AllowedIPs, InsertMovesOwnershipAndMasksHostBits) {
  AllowedIPs t;
  t.Insert(P("10.0.0.77/24"), kA);
  t.Insert(P("fd00::1:2/112"), kA);
  // The /24 clears the 77, and the /112 clears the last 16 bits, turning fd00::1:2 into fd00::1:0.
  EXPECT_EQ(Entries(t, kA), (std::vector<std::string>{"10.0.0.0/24", "fd00::1:0/112"}));
  t.Insert(P("10.0.0.0/24"), kB);
  EXPECT_EQ(t.Lookup(A("10.0.0.5")), kB);
  EXPECT_EQ(Entries(t, kA), (std::vector<std::string>{"fd00::1:0/112"}));
}

TEST(AllowedIPs, RemovePeerLeavesOthers) {
  AllowedIPs t;
  t.Insert(P("10.0.0.0/8"), kA);
  t.Insert(P("10.1.0.0/16"), kB);
  t.Insert(P("fd00::/64"), kB);
  t.RemovePeer(kB);
  // With kB's /16 gone, the address falls back to kA's /8. No IPv6 prefix is left, so the next
  // lookup finds nothing.
  EXPECT_EQ(t.Lookup(A("10.1.0.1")), kA);
  EXPECT_EQ(t.Lookup(A("fd00::1")), nullptr);
  EXPECT_TRUE(Entries(t, kB).empty());
  t.RemovePeer(kA);
  EXPECT_EQ(t.Lookup(A("10.1.0.1")), nullptr);
}

}  // namespace
}  // namespace zarkel::wg

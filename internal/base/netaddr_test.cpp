/*
 * Checks parsing, printing, prefix matching, hashing and the conversion to and from socket
 * addresses. Tables of inputs are parsed and printed again, and a null expected text marks an
 * input that must be refused. Inside the loops ASSERT guards the parsed result before it is used,
 * so a failed parse ends the test instead of reading a missing value.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <unordered_set>

#include "internal/base/net.h"

namespace zarkel::base {
namespace {

// The refused IPv4 rows each break a different rule, such as a leading zero, a number above 255,
// too few or too many parts, or a trailing space. "FD00:0:0::1" shows that printing gives the
// short lower-case form whatever the input looked like.
TEST(Addr, Parse) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.168.1.50", "192.168.1.50"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.01.50", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"a.b.c.d", nullptr},
      {"fd00::1", "fd00::1"},
      {"FD00:0:0::1", "fd00::1"},
      {"fe80::1%eth0", nullptr},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  EXPECT_TRUE(ParseAddr("127.3.4.5")->IsLoopback());
  EXPECT_TRUE(ParseAddr("::1")->IsLoopback());
  EXPECT_FALSE(ParseAddr("10.0.0.1")->IsLoopback());
}

TEST(Prefix, ContainsAndMask) {
  auto p = ParsePrefix("172.16.0.0/12").value();
  EXPECT_TRUE(p.Contains(ParseAddr("172.31.255.255").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("172.32.0.0").value()));
  // The bytes would match, but the mapped form counts as IPv6 and the prefix is IPv4.
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:172.16.0.1").value()));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(ParseAddr("8.8.8.8").value()));
  // 64 is 01000000 in binary and /10 keeps its top two bits, so only the 7 and the 9 are cleared.
  EXPECT_EQ(ParsePrefix("100.64.7.9/10")->Masked().String(), "100.64.0.0/10");
  EXPECT_EQ(ParsePrefix("fd7a:1:2::5/48")->Masked().String(), "fd7a:1:2::/48");
  EXPECT_TRUE(ParsePrefix("fd00::/8")->Contains(ParseAddr("fd12::1").value()));
  // 33 and 129 are one past the limit of their family; "08" is refused for its leading zero.
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "x/8"}) {
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
  }
}

TEST(AddrPort, ParseStringAndUnmap) {
  struct Case {
    const char* in;
    const char* out;       // String() of the parsed value
    const char* unmapped;  // String() after Unmap
  } cases[] = {
      {"192.0.2.1:41641", "192.0.2.1:41641", "192.0.2.1:41641"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"[::FFFF:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535", "192.0.2.1:65535"},
      {"[::192.0.2.1]:80", "[::192.0.2.1]:80", "[::192.0.2.1]:80"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddrPort(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->Unmap().String(), c.unmapped);
  }
  // The messages are compared in full. The first three come from splitting off the port, the last
  // from ParseAddr, which sees only the host. Without brackets "2001:db8::1:80" does not show
  // where the port begins.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"192.0.2.1", "address 192.0.2.1: missing port in address"},
      {"192.0.2.1:65536", "address 192.0.2.1:65536: invalid port"},
      {"2001:db8::1:80", "address 2001:db8::1:80: too many colons in address"},
      {"example.com:80", "invalid IP address \"example.com\""},
  };
  for (const auto& b : bad) {
    auto a = ParseAddrPort(b.in);
    ASSERT_FALSE(a.has_value()) << b.in;
    EXPECT_EQ(a.error().Message(), b.err);
  }
  EXPECT_FALSE(AddrPort{}.IsValid());
}

// A peer seen as ::ffff:a.b.c.d is not the same key as a.b.c.d until unmapped.
TEST(AddrPort, MappedIsDistinctKey) {
  AddrPort v4 = ParseAddrPort("192.0.2.1:7").value();
  AddrPort mapped = ParseAddrPort("[::ffff:192.0.2.1]:7").value();
  std::unordered_set<AddrPort, AddrPortHash> seen{v4, mapped};
  // Both keys hold the same 16 bytes and port, so only the address kind keeps them apart.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  // A freshly parsed equal value must find the entry, which needs equal hashes; another port must
  // miss.
  EXPECT_TRUE(seen.contains(ParseAddrPort("192.0.2.1:7").value()));
  EXPECT_FALSE(seen.contains(ParseAddrPort("192.0.2.1:8").value()));
}

TEST(Sockaddr, ToAndFrom) {
  struct Case {
    const char* in;
    int family;
    const char* back;  // FromSockaddr(...).String(); nullptr: refused
  } cases[] = {
      {"192.0.2.1:41641", AF_INET, "192.0.2.1:41641"},
      {"192.0.2.1:41641", AF_INET6, "[::ffff:192.0.2.1]:41641"},
      {"[::ffff:192.0.2.1]:7", AF_INET, "192.0.2.1:7"},
      {"[::ffff:192.0.2.1]:7", AF_INET6, "[::ffff:192.0.2.1]:7"},
      {"[2001:db8::1]:443", AF_INET6, "[2001:db8::1]:443"},
      {"[2001:db8::1]:443", AF_INET, nullptr},
      {"192.0.2.1:1", AF_UNIX, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} family {}", c.in, c.family));
    AddrPort a = ParseAddrPort(c.in).value();
    sockaddr_storage ss;
    // Junk in the buffer exposes any field that ToSockaddr fails to clear or set.
    std::memset(&ss, 0xaa, sizeof ss);
    socklen_t len = ToSockaddr(a, c.family, &ss);
    if (!c.back) {
      // Length 0 is the whole sign of refusal, so the contents of ss are not looked at.
      EXPECT_EQ(len, 0u);
      continue;
    }
    EXPECT_EQ(len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(ss.ss_family, c.family);
    // The port goes out in network order.
    const auto* raw = reinterpret_cast<const uint8_t*>(
        c.family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(ss).sin_port)
                            : &reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    // Reading byte by byte gives the same answer on any host byte order: 41641 is 0xa2a9, so 0xa2
    // must come first.
    EXPECT_EQ(raw[0] << 8 | raw[1], a.port);
    if (c.family == AF_INET6) {
      // Leftovers in flow info or scope id would misroute the datagram.
      EXPECT_EQ(reinterpret_cast<sockaddr_in6&>(ss).sin6_flowinfo, 0u);
      EXPECT_EQ(reinterpret_cast<sockaddr_in6&>(ss).sin6_scope_id, 0u);
    }
    // IPv4 sent through an AF_INET6 address comes back mapped, because FromSockaddr does not unmap
    // it.
    EXPECT_EQ(FromSockaddr(ss).String(), c.back);
  }
  sockaddr_storage ss;
  // An invalid address is refused even for a family that is supported.
  EXPECT_EQ(ToSockaddr(AddrPort{}, AF_INET, &ss), 0u);
  sockaddr_storage unix_ss{};
  unix_ss.ss_family = AF_UNIX;
  // FromSockaddr has no error to return; an unsupported family shows as an invalid AddrPort.
  EXPECT_FALSE(FromSockaddr(unix_ss).IsValid());
}

}  // namespace
}  // namespace zarkel::base

#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace zarkel::base {
namespace {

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
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:172.16.0.1").value()));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(ParseAddr("8.8.8.8").value()));
  EXPECT_EQ(ParsePrefix("100.64.7.9/10")->Masked().String(), "100.64.0.0/10");
  EXPECT_EQ(ParsePrefix("fd7a:1:2::5/48")->Masked().String(), "fd7a:1:2::/48");
  EXPECT_TRUE(ParsePrefix("fd00::/8")->Contains(ParseAddr("fd12::1").value()));
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "x/8"}) {
    EXPECT_FALSE(ParsePrefix(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zarkel::base

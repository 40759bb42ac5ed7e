/*
 * Pins down what the control code accepts, what it stores and the exact words it refuses with.
 * Services run through a table that compares either the whole normalized value or the message.
 * Joining hosts, ports and schemes is checked on values built by hand, so forms that
 * NormalizeService would refuse or rewrite can be tried too. The ID and PIN tests stand apart from
 * these and from each other.
 */
#include <gtest/gtest.h>

#include "internal/control/control.h"

namespace zarkel::control {
namespace {

// Builds the name of 21 two-byte letters: 42 bytes, over the limit of 40 although it shows only 21
// characters.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A Service is listed as name, port, scheme, host, target port. Each refused row breaks a single
// rule, because NormalizeService reports the first one it meets and a second would go unseen.
TEST(NormalizeService, Table) {
  const std::string office_only =
      "only addresses on the office network can be shared (192.168.x.x, 10.x.x.x or "
      "172.16\u201331.x.x)";
  const std::string four_numbers =
      "enter the office device's address as four numbers, like 192.168.1.50";
  struct Case {
    const char* name;
    Service in;
    std::string error;  // empty: accepted as `out`
    Service out;
  } cases[] = {
      {"blanks folded",
       {"  My \t  web\n app ", 8080, "", "", 0},
       "",
       {"My web app", 8080, "", "", 0}},
      {"empty name", {" \t ", 80, "", "", 0}, "give the program a name", {}},
      {"40 bytes",
       {std::string(40, 'a'), 80, "", "", 0},
       "",
       {std::string(40, 'a'), 80, "", "", 0}},
      {"41 bytes",
       {std::string(41, 'a'), 80, "", "", 0},
       "the name is too long (40 characters at most)",
       {}},
      {"limit counts bytes",
       {Repeat("\u00e9", 21), 80, "", "", 0},
       "the name is too long (40 characters at most)",
       {}},
      {"port 0", {"a", 0, "", "", 0}, "the port must be between 1 and 65535", {}},
      {"port too big", {"a", 65536, "", "", 0}, "the port must be between 1 and 65535", {}},
      {"store port", {"a", 41822, "", "", 0}, "VELDOR Vrin uses that port itself", {}},
      {"viewer port", {"a", 41823, "", "", 0}, "VELDOR Vrin uses that port itself", {}},
      {"scheme folded", {"a", 80, " HTTP ", "", 0}, "", {"a", 80, "http", "", 0}},
      {"bad scheme", {"a", 80, "ftp", "", 0}, "the kind must be http, https, printer or empty", {}},
      {"office host",
       {"a", 80, "", " 192.168.1.50 ", 8080},
       "",
       {"a", 80, "", "192.168.1.50", 8080}},
      {"leading zero", {"a", 80, "", "192.168.01.50", 0}, four_numbers, {}},
      {"name as host", {"a", 80, "", "printer.local", 0}, four_numbers, {}},
      {"ipv6 host", {"a", 80, "", "fd00::1", 0}, four_numbers, {}},
      {"public host", {"a", 80, "", "8.8.8.8", 0}, office_only, {}},
      {"172.32 is public", {"a", 80, "", "172.32.0.1", 0}, office_only, {}},
      {"loopback is this PC", {"a", 80, "", "127.0.0.1", 0}, "", {"a", 80, "", "", 0}},
      {"negative target",
       {"a", 80, "", "", -1},
       "the device's port must be between 1 and 65535",
       {}},
      {"target too big",
       {"a", 80, "", "", 70000},
       "the device's port must be between 1 and 65535",
       {}},
      {"target equal to port", {"a", 80, "", "10.0.0.2", 80}, "", {"a", 80, "", "10.0.0.2", 0}},
  };
  for (const auto& c : cases) {
    auto got = NormalizeService(c.in);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so *got is not read without a value. The streamed text
      // is evaluated only then, when got does hold an error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(Service, TargetAndAddress) {
  EXPECT_EQ((Service{"a", 8080, "", "", 0}).Target(), "127.0.0.1:8080");
  EXPECT_EQ((Service{"a", 8080, "", "192.168.1.50", 80}).Target(), "192.168.1.50:80");
  // NormalizeService lets no IPv6 host through; set by hand, it shows the brackets Target adds.
  EXPECT_EQ((Service{"a", 8080, "", "fd00::1", 0}).Target(), "[fd00::1]:8080");
  EXPECT_EQ((Service{"a", 8443, "https", "", 0}).Address("100.64.0.2"), "https://100.64.0.2:8443/");
  EXPECT_EQ((Service{"a", 8080, "http", "", 0}).Address("100.64.0.2"), "http://100.64.0.2:8080/");
  EXPECT_EQ((Service{"a", 8443, "printer", "", 0}).Address("100.64.0.2"), "100.64.0.2:8443");
  // The scheme is matched as stored: upper case HTTP is not recognised and yields a bare host and
  // port, just as printer does.
  EXPECT_EQ((Service{"a", 8443, "HTTP", "", 0}).Address("100.64.0.2"), "100.64.0.2:8443");
}

TEST(VrinID, NormalizeAndFormat) {
  struct Case {
    const char* in;
    const char* digits;
    bool ok;
  } cases[] = {
      {"123 456-789", "123456789", true},
      {"123456789", "123456789", true},
      {"12.345.678", "12345678", false},
      {"123 4a6 789", "", false},
      {"123 456 7890", "1234567890", false},
      {"١٢٣٤٥٦٧٨٩", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [digits, ok] = NormalizeVrinID(c.in);
    EXPECT_EQ(digits, c.digits) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
  EXPECT_EQ(FormatVrinID("123456789"), "123 456 789");
  // A text that is not nine bytes long comes back unchanged instead of being grouped.
  EXPECT_EQ(FormatVrinID("12345678"), "12345678");
  EXPECT_EQ(FormatVrinID(""), "");
}

TEST(PINHash, DeterministicHexThatDependsOnBoth) {
  std::string h = PINHash("00112233445566778899aabbccddeeff", "123456");
  // SHA-256 yields 32 bytes, written as two hex characters each.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h, PINHash("00112233445566778899aabbccddeeff", "123456"));
  // Only the last character of the salt differs here, and only that of the PIN below.
  EXPECT_NE(h, PINHash("00112233445566778899aabbccddeefe", "123456"));
  EXPECT_NE(h, PINHash("00112233445566778899aabbccddeeff", "123457"));
}

}  // namespace
}  // namespace zarkel::control

// The standard bind's socket mark, seen by the routing policy of a
// namespace of its own.
#include <gtest/gtest.h>

#include "internal/wg/bind_std.h"
#include "testing/netns/netns.h"

namespace zarkel::wg {
namespace {

// Marked traffic is routed by table 100, where the destination is
// unreachable; unmarked traffic leaves through a veth interface.
TEST(StdBindMark, MarkReachesTheSocketsAtOpenAndAfter) {
  if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = testing::Netns::Create("mark");
  ASSERT_TRUE(ns) << ns.error();
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
           {"ip", "addr", "add", "10.99.0.1/24", "dev", "d0"},
           {"ip", "link", "set", "d0", "up"},
           {"ip", "link", "set", "d1", "up"},
           {"ip", "route", "add", "unreachable", "10.99.0.0/24", "table", "100"},
           {"ip", "rule", "add", "pref", "10", "fwmark", "0x5a", "lookup", "100"}}) {
    auto err = (*ns)->MustRun(argv);
    ASSERT_FALSE(err) << err;
  }

  StdBind bind;
  ASSERT_FALSE(bind.SetMark(0x5a));
  base::Result<Bind::Opened> opened = std::unexpected(base::NewError("not run"));
  ASSERT_FALSE((*ns)->Enter([&] { opened = bind.Open(0); }));
  ASSERT_TRUE(opened) << opened.error();
  auto to = bind.ParseEndpoint("10.99.0.2:9");
  ASSERT_TRUE(to);
  const uint8_t byte = 1;
  std::vector<std::span<const uint8_t>> packet{std::span(&byte, 1)};

  auto err = bind.Send(packet, *to);
  EXPECT_TRUE(err) << "the mark set before Open must route by table 100";
  EXPECT_NE(base::ErrnoOf(err), 0) << err;

  ASSERT_FALSE(bind.SetMark(0));
  EXPECT_FALSE(bind.Send(packet, *to));
}

}  // namespace
}  // namespace zarkel::wg

// The standard bind over loopback: both families, batches, the endpoint
// forms and what a closed bind does.
#include "internal/wg/bind_std.h"

#include <gtest/gtest.h>

#include <thread>

namespace zarkel::wg {
namespace {

TEST(StdBindParse, EndpointsAndTheirNormalForm) {
  StdBind bind;
  struct Case {
    const char* text;
    const char* want;  // DstToString; null for an error
    std::string bytes;
  };
  const Case cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820", std::string("\x01\x02\x03\x04\xca\x6c", 6)},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820",
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\xca\x6c", 18)},
      {"[2001:0DB8:0:0::1]:1", "[2001:db8::1]:1", ""},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80", std::string("\x0a\0\0\x01\0\x50", 6)},
      {"1.2.3.4", nullptr, ""},
      {"1.2.3.4:", nullptr, ""},
      {"1.2.3.4:0", nullptr, ""},
      {"1.2.3.4:65536", nullptr, ""},
      {"example.com:80", nullptr, ""},
      {"2001:db8::1:80", nullptr, ""},
      {"[1.2.3.4]:80", nullptr, ""},
      {"[2001:db8::1]", nullptr, ""},
      {"1.2.3.04:80", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    if (!c.want) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().Message().rfind("bind: bad endpoint \"", 0), 0u) << ep.error();
      continue;
    }
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ((*ep)->DstToString(), c.want);
    if (!c.bytes.empty()) {
      EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
    }
  }
}

struct Received {
  std::vector<std::string> packets;
  std::vector<EndpointPtr> from;
};

// One call of a receive function with room for `n` datagrams.
base::Result<Received> ReceiveOnce(const ReceiveFunc& recv, size_t n = 8) {
  std::vector<std::vector<uint8_t>> storage(n, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(n);
  std::vector<EndpointPtr> eps(n);
  auto got = recv(bufs, sizes, eps);
  if (!got) return std::unexpected(got.error());
  Received r;
  for (size_t i = 0; i < *got; i++) {
    r.packets.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
    r.from.push_back(eps[i]);
  }
  return r;
}

base::Error SendAll(StdBind& bind, const std::vector<std::string>& packets, const EndpointPtr& to) {
  std::vector<std::span<const uint8_t>> spans;
  for (const auto& p : packets) {
    spans.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  }
  return bind.Send(spans, to);
}

// A batch goes out in one Send and comes in, in order, with the sender's
// endpoint; the reply to that endpoint reaches the sender. Both families, on
// one port.
TEST(StdBind, BatchesBothWaysOverEachFamily) {
  StdBind a, b;
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob) << (oa ? ob.error() : oa.error());
  ASSERT_EQ(oa->receivers.size(), 2u) << "IPv4 and IPv6";
  ASSERT_NE(ob->port, 0);

  struct Family {
    const char* host;
    size_t receiver;
  };
  for (const Family& f : {Family{"127.0.0.1", 0}, Family{"[::1]", 1}}) {
    SCOPED_TRACE(f.host);
    auto to_b = a.ParseEndpoint(fmt::format("{}:{}", f.host, ob->port));
    ASSERT_TRUE(to_b) << to_b.error();
    std::vector<std::string> batch = {"one", "two", std::string(1400, 'x'), "four"};
    ASSERT_FALSE(SendAll(a, batch, *to_b));

    Received got;
    while (got.packets.size() < batch.size()) {
      auto r = ReceiveOnce(ob->receivers[f.receiver]);
      ASSERT_TRUE(r) << r.error();
      got.packets.insert(got.packets.end(), r->packets.begin(), r->packets.end());
      got.from.insert(got.from.end(), r->from.begin(), r->from.end());
    }
    EXPECT_EQ(got.packets, batch);
    EXPECT_EQ(got.from[0]->DstToString(), fmt::format("{}:{}", f.host, oa->port));

    ASSERT_FALSE(SendAll(b, {"reply"}, got.from[0]));
    auto back = ReceiveOnce(oa->receivers[f.receiver]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->packets, std::vector<std::string>{"reply"});
  }
}

// A run of equal-sized datagrams may travel as one buffer (UDP GSO on
// send, GRO on receive); it must still arrive as the datagrams that were
// sent, also when the receiver takes them a few at a time.
TEST(StdBind, RunsOfDatagramsArriveOneByOne) {
  StdBind a, b;
  auto oa = a.Open(0);
  auto ob = b.Open(0);
  ASSERT_TRUE(oa && ob);
  auto to_b = a.ParseEndpoint(fmt::format("127.0.0.1:{}", ob->port));
  ASSERT_TRUE(to_b);
  std::vector<std::string> run;
  for (int i = 0; i < 20; i++) run.push_back(std::string(1000, static_cast<char>('a' + i)));
  run.push_back(std::string(300, 'z'));  // a shorter last one ends a run
  run.push_back(std::string(1000, 'y'));
  ASSERT_FALSE(SendAll(a, run, *to_b));

  std::vector<std::string> got;
  while (got.size() < run.size()) {
    auto r = ReceiveOnce(ob->receivers[0], 3);
    ASSERT_TRUE(r) << r.error();
    got.insert(got.end(), r->packets.begin(), r->packets.end());
  }
  EXPECT_EQ(got, run);
}

TEST(StdBind, CloseWakesReceiversAndTheBindOpensAgain) {
  StdBind bind;
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened) << opened.error();
  auto again = bind.Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "bind is already open");

  std::vector<base::Result<Received>> results(opened->receivers.size(), Received{});
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); i++) {
      threads.emplace_back([&, i] { results[i] = ReceiveOnce(opened->receivers[i]); });
    }
    ASSERT_FALSE(bind.Close());
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBindClosed)) << r.error();
  }
  auto ep = bind.ParseEndpoint("127.0.0.1:9");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(base::Is(SendAll(bind, {"x"}, *ep), ErrBindClosed));
  EXPECT_FALSE(bind.Close());

  // Down and up again on the same port; the old receive functions stay
  // closed.
  auto reopened = bind.Open(opened->port);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->port, opened->port);
  EXPECT_TRUE(base::Is(ReceiveOnce(opened->receivers[0]).error(), ErrBindClosed));
}

TEST(StdBind, PortTakenIsAnErrorAndForeignEndpointsAreRefused) {
  StdBind a, b;
  auto oa = a.Open(0);
  ASSERT_TRUE(oa);
  auto ob = b.Open(oa->port);
  ASSERT_FALSE(ob);
  EXPECT_NE(ob.error().Message().find("address already in use"), std::string::npos) << ob.error();

  struct Other final : Endpoint {
    std::string DstToString() const override { return "node:1"; }
    std::string DstToBytes() const override { return "\1"; }
  };
  auto err = SendAll(a, {"x"}, std::make_shared<Other>());
  EXPECT_EQ(err.Message(), "bind: endpoint of another bind");
}

}  // namespace
}  // namespace zarkel::wg

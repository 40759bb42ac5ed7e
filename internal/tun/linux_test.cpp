// The Linux TUN inside a namespace of its own: the kernel's side of the
// device is real, so what we write must be valid IP and what we read is what
// the kernel sent.
#include "internal/tun/linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>
#include <thread>

#include "testing/netns/netns.h"
#include "testing/netns/probe.h"

namespace zarkel::tun {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOffset = 32;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request from `src` to `dst`, with kOffset bytes in front.
std::vector<uint8_t> EchoRequest(const char* src, const char* dst, uint16_t seq) {
  std::vector<uint8_t> b(kOffset + 20 + 8 + 4);
  uint8_t* ip = b.data() + kOffset;
  ip[0] = 0x45;
  ip[3] = static_cast<uint8_t>(b.size() - kOffset);
  ip[8] = 64;
  ip[9] = IPPROTO_ICMP;
  inet_pton(AF_INET, src, ip + 12);
  inet_pton(AF_INET, dst, ip + 16);
  uint16_t c = Checksum(ip, 20);
  ip[10] = c >> 8;
  ip[11] = c & 0xff;
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  icmp[6] = seq >> 8;
  icmp[7] = seq & 0xff;
  std::memcpy(icmp + 8, "ping", 4);
  c = Checksum(icmp, 12);
  icmp[2] = c >> 8;
  icmp[3] = c & 0xff;
  return b;
}

class LinuxTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = testing::Netns::Create("tun");
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
  }
  // Opens the device inside the namespace.
  base::Result<std::unique_ptr<Device>> Open(std::string_view name, int mtu) {
    base::Result<std::unique_ptr<Device>> dev = std::unexpected(base::NewError("not run"));
    if (auto err = ns_->Enter([&] { dev = OpenLinux(name, mtu); })) return std::unexpected(err);
    return dev;
  }
  std::unique_ptr<testing::Netns> ns_;
};

TEST_F(LinuxTun, NameAndMTUComeFromTheKernel) {
  struct Case {
    const char* name;
    int mtu;
    const char* want_prefix;
    int want_mtu;
  };
  for (const Case& c : {Case{"utun", 1400, "utun", 1400}, Case{"utun", 0, "utun", kDefaultMTU},
                        Case{"zk-tun7", -5, "zk-tun7", kDefaultMTU}}) {
    SCOPED_TRACE(c.name);
    auto dev = Open(c.name, c.mtu);
    ASSERT_TRUE(dev) << dev.error();
    auto name = (*dev)->Name();
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(name->rfind(c.want_prefix, 0), 0u) << *name;
    if (std::string_view(c.name) == "utun") {
      EXPECT_GT(name->size(), 4u) << "the kernel picks the unit";
    }
    EXPECT_EQ((*dev)->MTU().value_or(0), c.want_mtu);
    auto shown = ns_->Run({"ip", "-o", "link", "show", "dev", *name});
    EXPECT_NE(shown.out.find(fmt::format("mtu {}", c.want_mtu)), std::string::npos) << shown.out;
    EXPECT_EQ((*dev)->NextEvent(), Event::kUp);
  }
  auto bad = Open("a-name-far-too-long", 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("bad interface name"), std::string::npos) << bad.error();
}

// The kernel answers an echo request written into the device with a reply
// that Read returns: both directions through the real interface.
TEST_F(LinuxTun, KernelAnswersAPingWrittenIntoTheDevice) {
  auto dev = Open("utun", 1420);
  ASSERT_TRUE(dev) << dev.error();
  std::string name = (*dev)->Name().value();
  ASSERT_FALSE(ns_->MustRun({"ip", "addr", "add", "10.77.0.1/24", "dev", name}));
  ASSERT_FALSE(ns_->MustRun({"ip", "link", "set", name, "up"}));

  auto req = EchoRequest("10.77.0.2", "10.77.0.1", 7);
  std::vector<std::span<uint8_t>> out{req};
  ASSERT_EQ((*dev)->Write(out, kOffset).value_or(0), 1u);

  // The link coming up may send its own packets (IPv6 router solicitations);
  // skip past them to the reply.
  std::vector<uint8_t> buf(kOffset + 2000);
  std::vector<std::span<uint8_t>> in{buf};
  size_t size = 0;
  for (int i = 0; i < 16; i++) {
    auto n = (*dev)->Read(in, std::span(&size, 1), kOffset);
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, 1u);
    const uint8_t* ip = buf.data() + kOffset;
    if ((ip[0] >> 4) == 4 && ip[9] == IPPROTO_ICMP) {
      ASSERT_EQ(size, req.size() - kOffset);
      EXPECT_EQ(ip[20], 0) << "an echo reply";
      char from[INET_ADDRSTRLEN], to[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ip + 12, from, sizeof from);
      inet_ntop(AF_INET, ip + 16, to, sizeof to);
      EXPECT_STREQ(from, "10.77.0.1");
      EXPECT_STREQ(to, "10.77.0.2");
      EXPECT_EQ(std::memcmp(ip + 28, "ping", 4), 0);
      return;
    }
  }
  FAIL() << "no echo reply";
}

// The kernel refuses a packet that is not IP; the packets after it in the
// same batch still go out, and the refusal is reported.
TEST_F(LinuxTun, ARefusedPacketDoesNotStopTheBatch) {
  auto dev = Open("utun", 1420);
  ASSERT_TRUE(dev) << dev.error();
  std::string name = (*dev)->Name().value();
  ASSERT_FALSE(ns_->MustRun({"ip", "addr", "add", "10.77.0.1/24", "dev", name}));
  ASSERT_FALSE(ns_->MustRun({"ip", "link", "set", name, "up"}));

  auto first = EchoRequest("10.77.0.2", "10.77.0.1", 1);
  std::vector<uint8_t> not_ip(kOffset + 40, 0);
  auto second = EchoRequest("10.77.0.2", "10.77.0.1", 2);
  std::vector<std::span<uint8_t>> out{first, not_ip, second};
  auto written = (*dev)->Write(out, kOffset);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("write"), std::string::npos) << written.error();

  // A last request on its own: its reply comes after any to the batch.
  auto last = EchoRequest("10.77.0.2", "10.77.0.1", 3);
  std::vector<std::span<uint8_t>> alone{last};
  ASSERT_EQ((*dev)->Write(alone, kOffset).value_or(0), 1u);

  std::vector<uint8_t> buf(kOffset + 2000);
  std::vector<std::span<uint8_t>> in{buf};
  size_t size = 0;
  std::set<int> replies;
  for (int i = 0; i < 32 && !replies.contains(3); i++) {
    auto n = (*dev)->Read(in, std::span(&size, 1), kOffset);
    ASSERT_TRUE(n) << n.error();
    const uint8_t* ip = buf.data() + kOffset;
    if ((ip[0] >> 4) == 4 && ip[9] == IPPROTO_ICMP && ip[20] == 0) replies.insert(ip[27]);
  }
  EXPECT_EQ(replies, (std::set<int>{1, 2, 3}));
}

// Two namespaces whose only link is a pair of our devices with a relay
// thread each way: a TCP stream between them goes through the offloads
// (super-packets split on read, segments merged on write) and the kernels
// on both ends check every checksum and byte.
TEST_F(LinuxTun, TcpStreamsThroughARelayOfTwoDevices) {
  auto other = testing::Netns::Create("tun2");
  ASSERT_TRUE(other) << other.error();
  std::shared_ptr<Device> a, b;
  ASSERT_FALSE(ns_->Enter([&] { a = OpenLinux("utun", 1420).value_or(nullptr); }));
  ASSERT_FALSE((*other)->Enter([&] { b = OpenLinux("utun", 1420).value_or(nullptr); }));
  ASSERT_TRUE(a && b);
  for (auto [ns, dev, v4, v6] : {std::tuple{ns_.get(), a.get(), "10.78.0.1/24", "fd78::1/64"},
                                 std::tuple{other->get(), b.get(), "10.78.0.2/24", "fd78::2/64"}}) {
    std::string name = dev->Name().value();
    ASSERT_FALSE(ns->MustRun({"ip", "addr", "add", v4, "dev", name}));
    ASSERT_FALSE(ns->MustRun({"ip", "addr", "add", v6, "dev", name, "nodad"}));
    ASSERT_FALSE(ns->MustRun({"ip", "link", "set", name, "up"}));
  }
  auto relay = [](Device* from, Device* to) {
    std::vector<std::vector<uint8_t>> storage(from->BatchSize(),
                                              std::vector<uint8_t>(kOffset + 1500));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<size_t> sizes(storage.size());
    for (;;) {
      auto n = from->Read(bufs, sizes, kOffset);
      if (!n) {
        if (base::Is(n.error(), ErrClosed)) return;
        continue;
      }
      std::vector<std::span<uint8_t>> out;
      for (size_t i = 0; i < *n; i++) out.push_back(bufs[i].first(kOffset + sizes[i]));
      (void)to->Write(out, kOffset);
    }
  };
  std::jthread ab(relay, a.get(), b.get()), ba(relay, b.get(), a.get());

  auto server = testing::EchoServer::Start(**other, "10.78.0.2");
  auto server6 = testing::EchoServer::Start(**other, "fd78::2");
  ASSERT_TRUE(server && server6);
  EXPECT_FALSE(testing::EchoStream(*ns_, "10.78.0.2", (*server)->port(), 4 << 20, 20s));
  EXPECT_FALSE(testing::EchoStream(*ns_, "fd78::2", (*server6)->port(), 4 << 20, 20s));
  server->reset();
  server6->reset();
  ASSERT_FALSE(a->Close());
  ASSERT_FALSE(b->Close());
}

TEST_F(LinuxTun, CloseWakesABlockedReadAndLaterCallsFail) {
  auto opened = Open("utun", 0);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<Device> dev = std::move(*opened);
  ASSERT_EQ(dev->NextEvent(), Event::kUp);
  std::vector<uint8_t> buf(kOffset + 2000);
  size_t size = 0;
  base::Result<size_t> read = 0;
  std::optional<Event> event = Event::kUp;
  {
    // The interface is down: nothing arrives, so both block until Close.
    std::jthread r([&] {
      std::vector<std::span<uint8_t>> in{buf};
      read = dev->Read(in, std::span(&size, 1), kOffset);
    });
    std::jthread e([&] { event = dev->NextEvent(); });
    ASSERT_FALSE(dev->Close());
  }
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrClosed)) << read.error();
  EXPECT_EQ(event, std::nullopt);
  EXPECT_FALSE(dev->Close());
  std::vector<std::span<uint8_t>> in{buf};
  EXPECT_TRUE(base::Is(dev->Write(in, kOffset).error(), ErrClosed));
  EXPECT_TRUE(base::Is(dev->Name().error(), ErrClosed));
}

}  // namespace
}  // namespace zarkel::tun

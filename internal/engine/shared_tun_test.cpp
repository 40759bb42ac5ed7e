#include "internal/engine/shared_tun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/engine/fake_stack.h"
#include "internal/keys/keys.h"
#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/memory_bind.h"
#include "testing/poll.h"

namespace zarkel::engine {
namespace {

using testing::FakeStack;
using namespace std::chrono_literals;
using V4 = std::array<uint8_t, 4>;

constexpr V4 kLocal{100, 64, 0, 1}, kPeer{100, 64, 0, 2}, kGuest{100, 64, 0, 9};
constexpr size_t kOffset = 32;

// An IPv4 packet: TCP (ports, flags), UDP (ports) or ICMP echo. `frag` is
// bytes 6 and 7 (flags and fragment offset).
std::vector<uint8_t> Packet(V4 src, V4 dst, uint8_t proto, uint16_t sport = 0, uint16_t dport = 0,
                            uint8_t tcp_flags = 0, uint16_t frag = 0) {
  size_t l4 = proto == 6 ? 20 : 8;
  std::vector<uint8_t> p(20 + l4);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  if (proto == 1) {
    p[20] = 8;  // echo request
  } else {
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    if (proto == 6) {
      p[32] = 0x50;
      p[33] = tcp_flags;
    }
  }
  return p;
}

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// wakes: the inner device's read can be woken, as the system's TUN
// device's can, so Read reads it itself; else a thread of the layer does.
struct Fixture {
  explicit Fixture(bool wakes = false)
      : inner(std::make_shared<tun::MemoryDevice>("utun7", 1280, 16, wakes)) {
    SharedOptions opts;
    opts.clock = &clock;
    opts.new_stack = [this](netstack::Options o) -> base::Result<std::shared_ptr<netstack::Stack>> {
      stack = std::make_shared<FakeStack>(std::move(o));
      return stack;
    };
    auto t = NewSharedTUN(inner, base::Addr::V4(kLocal), *base::ParsePrefix("100.64.0.0/10"), 1280,
                          {}, opts);
    EXPECT_TRUE(t) << t.error();
    share = *t;
  }

  // Writes the packets in one call; returns what reached the inner device.
  std::vector<std::vector<uint8_t>> Write(const std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::vector<uint8_t>> store;
    for (const auto& p : pkts) {
      std::vector<uint8_t> b(kOffset + p.size(), 0xee);
      std::copy(p.begin(), p.end(), b.begin() + kOffset);
      store.push_back(std::move(b));
    }
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::vector<uint8_t>> got;
    inner->OnWrite([&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
    auto n = share->Write(bufs, kOffset);
    inner->OnWrite({});
    EXPECT_TRUE(n) << n.error();
    EXPECT_EQ(n.value_or(0), pkts.size());
    return got;
  }

  std::vector<uint8_t> Read() {
    std::vector<uint8_t> buf(2000);
    std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
    std::array<size_t, 1> sizes{};
    auto n = share->Read(bufs, sizes, kOffset);
    EXPECT_TRUE(n) << n.error();
    return {buf.begin() + kOffset, buf.begin() + kOffset + static_cast<long>(sizes[0])};
  }

  // This PC sends the packet towards the WireGuard device.
  void Send(const std::vector<uint8_t>& pkt) {
    ASSERT_FALSE(inner->Inject(pkt));
    EXPECT_EQ(Read(), pkt);
  }

  // Whether the guest's packet reaches this PC.
  bool Passes(const std::vector<uint8_t>& pkt) { return Write({pkt}).size() == 1; }

  base::FakeClock clock;
  std::shared_ptr<tun::MemoryDevice> inner;
  std::shared_ptr<FakeStack> stack;
  std::shared_ptr<SharedTUN> share;
};

TEST(SharedTUN, WriteDecidesEveryPacket) {
  enum Fate { kInner, kDrop, kForward };
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    Fate want;
    bool sharing = true;
    uint16_t guest_port = kGuestPort;
  };
  auto v6 = std::vector<uint8_t>(40, 0);
  v6[0] = 0x60;
  auto header_only = Packet(kPeer, kLocal, 6);
  header_only.resize(20);
  std::vector<Case> cases = {
      {"19 bytes", std::vector<uint8_t>(19, 0x45), kDrop},
      {"bare header to local", header_only, kInner},
      {"IPv6 whatever its addresses", v6, kInner},
      {"guest TCP to the guest port", Packet(kGuest, kLocal, 6, 50000, kGuestPort, kSYN), kInner},
      {"guest ACK from the guest port to a port this PC never used",
       Packet(kGuest, kLocal, 6, kGuestPort, 50000, kACK), kDrop},
      {"guest TCP to another port", Packet(kGuest, kLocal, 6, 50000, 22, kSYN), kDrop},
      {"guest UDP to the guest port", Packet(kGuest, kLocal, 17, 5000, kGuestPort), kDrop},
      {"guest ICMP echo to local", Packet(kGuest, kLocal, 1), kInner},
      {"guest ICMP to another device", Packet(kGuest, kPeer, 1), kDrop},
      {"guest to the outside, sharing on", Packet(kGuest, {1, 1, 1, 1}, 6, 1, 443, kSYN), kDrop},
      {"guest later fragment", Packet(kGuest, kLocal, 6, 1, kGuestPort, kSYN, 0x0001), kDrop},
      {"guest later fragment, high offset bits",
       Packet(kGuest, kLocal, 6, 1, kGuestPort, kSYN, 0x1f00), kDrop},
      {"guest first fragment (more-fragments only)",
       Packet(kGuest, kLocal, 6, 1, kGuestPort, kSYN, 0x2000), kInner},
      {"guest with port 0: UDP anywhere on local", Packet(kGuest, kLocal, 17, 1, 53), kInner, true,
       0},
      {"peer to local, any port", Packet(kPeer, kLocal, 17, 1, 53), kInner},
      {"sharing off: outside", Packet(kPeer, {1, 1, 1, 1}, 6, 1, 443, kSYN), kDrop, false},
      {"sharing on: outside", Packet(kPeer, {1, 1, 1, 1}, 6, 1, 443, kSYN), kForward},
      {"sharing on: private LAN", Packet(kPeer, {192, 168, 1, 10}, 17, 1, 53), kForward},
      {"sharing on: broadcast", Packet(kPeer, {255, 255, 255, 255}, 17, 1, 67), kForward},
      {"source outside the network", Packet({10, 1, 2, 3}, {1, 1, 1, 1}, 1), kDrop},
      {"to loopback", Packet(kPeer, {127, 0, 0, 1}, 1), kDrop},
      {"to link-local", Packet(kPeer, {169, 254, 1, 1}, 1), kDrop},
      {"to multicast", Packet(kPeer, {224, 0, 0, 1}, 17, 1, 5353), kDrop},
      {"to unspecified", Packet(kPeer, {0, 0, 0, 0}, 1), kDrop},
      {"to another device of the network", Packet(kPeer, {100, 64, 0, 3}, 1), kDrop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.share->SetEnabled(c.sharing);
    f.share->SetGuests(c.guest_port, {base::Addr::V4(kGuest)});
    auto inner = f.Write({c.pkt});
    auto injected = f.stack->Injected();
    EXPECT_EQ(inner.size(), c.want == kInner ? 1u : 0u);
    if (!inner.empty()) {
      EXPECT_EQ(inner[0], c.pkt);
    }
    EXPECT_EQ(injected.size(), c.want == kForward ? 1u : 0u);
    if (!injected.empty()) {
      EXPECT_EQ(injected[0], c.pkt);
    }
    auto st = f.share->Stats();
    EXPECT_EQ(st.RxBytes, c.want == kForward ? c.pkt.size() : 0u);
    EXPECT_EQ(st.Flows + st.Total + static_cast<int64_t>(st.TxBytes), 0);
  }
}

// This PC viewing a guest's screen opens a connection to the guest's guest
// port; from that port the guest reaches that connection and nothing else.
TEST(SharedTUN, GuestPortReachesOnlyConnectionsThisPCOpened) {
  constexpr V4 kOtherGuest{100, 64, 0, 10};
  constexpr uint16_t kOurs = 50000;
  auto from_guest = [](uint16_t dport, uint8_t flags, V4 src = kGuest,
                       uint16_t sport = kGuestPort) {
    return Packet(src, kLocal, 6, sport, dport, flags);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool passes;
  };
  const Case cases[] = {
      {"SYN+ACK answering our SYN", from_guest(kOurs, kSYN | kACK), true},
      {"ACK of our connection", from_guest(kOurs, kACK), true},
      {"FIN+ACK of our connection", from_guest(kOurs, kFIN | kACK), true},
      {"RST of our connection", from_guest(kOurs, kRST), true},
      {"SYN to our connection's port", from_guest(kOurs, kSYN), false},
      {"SYN+ACK to another port", from_guest(kOurs + 1, kSYN | kACK), false},
      {"SYN+ACK to 22", from_guest(22, kSYN | kACK), false},
      {"ACK to 8000", from_guest(8000, kACK), false},
      {"ACK to 22", from_guest(22, kACK), false},
      {"RST to 8000", from_guest(8000, kRST), false},
      {"RST+ACK to 22", from_guest(22, kRST | kACK), false},
      {"FIN+ACK to 22", from_guest(22, kFIN | kACK), false},
      {"another guest to our connection's port", from_guest(kOurs, kACK, kOtherGuest), false},
      {"another source port to our connection's port",
       from_guest(kOurs, kACK, kGuest, kGuestPort + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.share->SetGuests(kGuestPort, {base::Addr::V4(kGuest), base::Addr::V4(kOtherGuest)});
    EXPECT_FALSE(f.Passes(from_guest(kOurs, kSYN | kACK)));
    f.Send(Packet(kLocal, kGuest, 6, kOurs, kGuestPort, kSYN));
    EXPECT_EQ(f.Passes(c.pkt), c.passes);
  }

  // Only connections to a guest's guest port are learnt.
  Fixture f;
  f.share->SetGuests(kGuestPort, {base::Addr::V4(kGuest)});
  f.Send(Packet(kLocal, kGuest, 6, kOurs, 22, kSYN));
  f.Send(Packet(kLocal, kPeer, 6, kOurs + 1, kGuestPort, kSYN));
  f.share->SetGuests(kGuestPort, {base::Addr::V4(kGuest), base::Addr::V4(kPeer)});
  EXPECT_FALSE(f.Passes(from_guest(kOurs, kSYN | kACK)));
  EXPECT_FALSE(f.Passes(from_guest(kOurs + 1, kSYN | kACK, kPeer)));
}

// What this PC sends keeps its connection known; quiet, a connection is
// forgotten and the guest's segments to its port are dropped again.
TEST(SharedTUN, GuestConnectionsAreForgottenOnceQuiet) {
  constexpr uint16_t kOurs = 50000;
  auto ack = Packet(kGuest, kLocal, 6, kGuestPort, kOurs, kACK);
  auto sent = [&](uint8_t flags) { return Packet(kLocal, kGuest, 6, kOurs, kGuestPort, flags); };
  auto syn_ack = Packet(kGuest, kLocal, 6, kGuestPort, kOurs, kSYN | kACK);
  auto opened = [&](Fixture& f, bool answered) {
    f.share->SetGuests(kGuestPort, {base::Addr::V4(kGuest)});
    f.Send(sent(kSYN));
    if (answered) {
      EXPECT_TRUE(f.Passes(syn_ack));
      f.Send(sent(kACK));
    }
  };
  for (bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "never answered, SYN sent again" : "never answered: two minutes");
    Fixture f;
    opened(f, false);
    f.clock.Advance(2min);
    if (retried) {
      f.Send(sent(kSYN));
      f.clock.Advance(2min);
      EXPECT_TRUE(f.Passes(syn_ack));
    } else {
      f.clock.Advance(1s);
      EXPECT_FALSE(f.Passes(syn_ack));
    }
  }
  {
    SCOPED_TRACE("answered: two hours after this PC last sent");
    Fixture f;
    opened(f, true);
    for (int i = 0; i < 30; i++) {
      f.clock.Advance(1min);
      EXPECT_TRUE(f.Passes(ack));  // the guest's segments keep nothing alive
    }
    f.clock.Advance(2h - 30min);
    EXPECT_TRUE(f.Passes(ack));
    f.clock.Advance(1s);
    EXPECT_FALSE(f.Passes(ack));
    // This PC sending on it again makes it known again.
    f.Send(sent(kACK));
    EXPECT_TRUE(f.Passes(ack));
  }
  struct Ending {
    const char* name;
    std::function<void(Fixture&)> end;
  };
  const Ending endings[] = {
      {"this PC sent FIN", [&](Fixture& f) { f.Send(sent(kFIN | kACK)); }},
      {"this PC sent RST", [&](Fixture& f) { f.Send(sent(kRST)); }},
      {"the guest sent FIN",
       [&](Fixture& f) {
         EXPECT_TRUE(f.Passes(Packet(kGuest, kLocal, 6, kGuestPort, kOurs, kFIN | kACK)));
       }},
      {"the guest sent RST",
       [&](Fixture& f) {
         EXPECT_TRUE(f.Passes(Packet(kGuest, kLocal, 6, kGuestPort, kOurs, kRST)));
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    Fixture f;
    opened(f, true);
    e.end(f);
    f.clock.Advance(2min);
    EXPECT_TRUE(f.Passes(ack));
    f.clock.Advance(1s);
    EXPECT_FALSE(f.Passes(ack));
    // A reset from this PC answers the late segment; it opens nothing.
    f.Send(sent(kRST));
    EXPECT_FALSE(f.Passes(ack));
    // The port opens a new connection to the guest.
    f.Send(sent(kSYN));
    EXPECT_TRUE(f.Passes(syn_ack));
  }
}

// Other local accounts may open connections to a guest's port without end;
// the table stays bounded, and the service's connections (from privileged
// ports) find a place.
TEST(GuestConns, BoundedAndTheServiceFindsAPlace) {
  constexpr uint32_t kG = 0x64400009;
  base::FakeClock clock;
  GuestConns conns;
  // A segment without flags: asks without telling anything.
  auto known = [&](uint16_t port) { return conns.Received(kG, port, 0, clock.Mono()); };
  for (uint16_t i = 0; i < GuestConns::kMost; i++) {
    conns.Sent(kG, static_cast<uint16_t>(30000 + i), kSYN, clock.Mono());
    clock.Advance(1ms);
  }
  conns.Sent(kG, 40000, kSYN, clock.Mono());
  EXPECT_FALSE(known(40000));
  // The service's connection takes the quietest other one's place.
  conns.Sent(kG, 600, kSYN, clock.Mono());
  EXPECT_TRUE(known(600));
  EXPECT_FALSE(known(30000));
  for (uint16_t i = 1; i < GuestConns::kMost; i++) EXPECT_TRUE(known(30000 + i)) << i;
  // Those forgotten once quiet make room for any.
  clock.Advance(2min);
  conns.Sent(kG, 600, kACK, clock.Mono());
  conns.Sent(kG, 30001, kACK, clock.Mono());
  clock.Advance(1s);
  conns.Sent(kG, 40000, kSYN, clock.Mono());
  EXPECT_TRUE(known(40000));
  EXPECT_TRUE(known(600));
  EXPECT_TRUE(known(30001));
  EXPECT_FALSE(known(30002));
}

TEST(SharedTUN, OneBatchCountsEveryBufferAndKeepsOrder) {
  Fixture f;
  f.share->SetEnabled(true);
  auto a = Packet(kPeer, kLocal, 17, 1, 1), b = Packet(kPeer, kLocal, 17, 2, 2);
  auto out = Packet(kPeer, {8, 8, 8, 8}, 17, 3, 53);
  auto got = f.Write({a, std::vector<uint8_t>(10), out, b, Packet(kPeer, {127, 0, 0, 1}, 1)});
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{a, b}));
  EXPECT_EQ(f.share->Stats().RxBytes, out.size());
  // Switched off: the same packet is dropped and counted nowhere.
  f.share->SetEnabled(false);
  EXPECT_FALSE(f.share->Enabled());
  f.Write({out});
  EXPECT_EQ(f.stack->Injected().size(), 1u);
  EXPECT_EQ(f.share->Stats().RxBytes, out.size());
}

TEST(SharedTUN, GuestsAreReplacedAndMappedAddressesCount) {
  Fixture f;
  auto to_other = Packet(kGuest, kLocal, 6, 1, 22, kSYN);
  EXPECT_EQ(f.Write({to_other}).size(), 1u);  // no guests yet
  f.share->SetGuests(kGuestPort, {*base::ParseAddr("::ffff:100.64.0.9")});
  EXPECT_EQ(f.Write({to_other}).size(), 0u);
  f.share->SetGuests(kGuestPort, {});
  EXPECT_EQ(f.Write({to_other}).size(), 1u);
}

TEST(SharedTUN, InnerWriteErrorIsReturned) {
  Fixture f;
  (void)f.inner->Close();
  std::vector<uint8_t> b(kOffset);
  auto p = Packet(kPeer, kLocal, 1);
  b.insert(b.end(), p.begin(), p.end());
  std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(b)};
  EXPECT_FALSE(f.share->Write(bufs, kOffset));
}

TEST(SharedTUN, ReadCarriesInnerAndStackPacketsAndDropsStackOverflow) {
  for (bool wakes : {false, true}) {
    SCOPED_TRACE(wakes);
    Fixture f(wakes);
    EXPECT_EQ(f.stack->opts.promiscuous, true);
    EXPECT_EQ(f.share->BatchSize(), f.inner->BatchSize());
    EXPECT_EQ(*f.share->Name(), "utun7");
    auto from_host = Packet(kLocal, kPeer, 17, 9, 9);
    ASSERT_FALSE(f.inner->Inject(from_host));
    EXPECT_EQ(f.Read(), from_host);

    // One read hands out what is queued, a packet per buffer, in order.
    std::vector<std::vector<uint8_t>> queued;
    for (uint16_t port = 1; port <= 3; port++) {
      queued.push_back(Packet({1, 1, 1, 1}, kPeer, 17, 443, port));
      f.stack->output(queued.back());
    }
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(8);
    auto n = f.share->Read(bufs, sizes, kOffset);
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(
          std::vector<uint8_t>(store[i].begin() + kOffset, store[i].begin() + kOffset + sizes[i]),
          queued[i]);
    }

    // The stack may not block: beyond 1024 queued packets its output is lost.
    auto from_stack = Packet({1, 1, 1, 1}, kPeer, 17, 443, 5000);
    for (int i = 0; i < 1030; i++) f.stack->output(from_stack);
    auto marker = Packet(kLocal, kPeer, 17, 7, 7);
    ASSERT_FALSE(f.inner->Inject(marker));
    for (int i = 0; i < 1024; i++) ASSERT_EQ(f.Read(), from_stack) << i;
    EXPECT_EQ(f.Read(), marker);
  }
}

TEST(SharedTUN, CloseEndsReadClosesInnerAndStackOnce) {
  for (bool wakes : {false, true}) {
    SCOPED_TRACE(wakes);
    Fixture f(wakes);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      std::vector<uint8_t> buf(100);
      std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
      std::array<size_t, 1> sizes{};
      auto n = f.share->Read(bufs, sizes, 0);
      EXPECT_TRUE(!n && base::Is(n.error(), tun::ErrClosed));
      ended = true;
    });
    EXPECT_FALSE(f.share->Close());
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(base::Is(f.inner->Inject(Packet(kPeer, kLocal, 1)), tun::ErrClosed));
    EXPECT_FALSE(f.share->Close());
    EXPECT_EQ(f.stack->closes, 1);
  }
}

using zarkel::testing::WaitFor;

// What the stack sends while the device's reader waits for the system's
// TUN reaches the reader at once, though the TUN stays silent; the TUN's
// packets still come after it.
TEST(SharedTUN, StackOutputReachesAReaderWaitingForTheTUN) {
  for (bool wakes : {false, true}) {
    SCOPED_TRACE(wakes);
    Fixture f(wakes);
    for (int round = 0; round < 3; round++) {
      std::vector<uint8_t> got;
      std::thread reader([&] { got = f.Read(); });
      // The reader waits (inside the TUN's read, when that can be woken:
      // two reads a round there, one woken and one that took the packet).
      ASSERT_TRUE(WaitFor([&] { return f.inner->Reads() == (wakes ? 2 * round : round) + 1; }));
      auto from_stack = Packet({1, 1, 1, 1}, kPeer, 17, 443, static_cast<uint16_t>(round));
      f.stack->output(from_stack);
      reader.join();
      EXPECT_EQ(got, from_stack);
      auto from_host = Packet(kLocal, kPeer, 17, 9, static_cast<uint16_t>(round));
      ASSERT_FALSE(f.inner->Inject(from_host));
      EXPECT_EQ(f.Read(), from_host);
    }
  }
}

TEST(SharedTUN, StackFailureIsInvalidArgumentAndLeavesInner) {
  auto inner = std::make_shared<tun::MemoryDevice>();
  SharedOptions opts;
  opts.new_stack = [](netstack::Options) -> base::Result<std::shared_ptr<netstack::Stack>> {
    return std::unexpected(base::NewError("netstack: no interface"));
  };
  auto t =
      NewSharedTUN(inner, base::Addr::V4(kLocal), *base::ParsePrefix("100.64.0.0/10"), 0, {}, opts);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "invalid argument");
  EXPECT_FALSE(inner->Inject(Packet(kPeer, kLocal, 1)));
}


// With the sharing layer between the WireGuard device and the system's TUN
// device, as the service runs them, the device sees the TUN's read errors:
// one that lasts (the interface was deleted) ends the device with it;
// passing ones are read again only as the device's growing delay allows.
TEST(SharedTUN, InnerReadErrorsReachTheDevice) {
  struct Case {
    const char* name;
    int code;
    bool lasting;
  };
  const Case cases[] = {{"TUN device gone", EBADFD, true}, {"short of buffers", ENOBUFS, false}};
  for (int run = 0; run < 4; run++) {
    const Case& c = cases[run % 2];
    const bool wakes = run >= 2;
    SCOPED_TRACE(fmt::format("{}, inner read wakes: {}", c.name, wakes));
    base::FakeClock clock;
    wg::MemoryNetwork net;
    auto mem = std::make_shared<tun::MemoryDevice>("utun7", 1280, 16, wakes);
    SharedOptions opts;
    opts.new_stack = [](netstack::Options o) -> base::Result<std::shared_ptr<netstack::Stack>> {
      return std::make_shared<FakeStack>(std::move(o));
    };
    auto share = NewSharedTUN(mem, base::Addr::V4(kLocal), *base::ParsePrefix("100.64.0.0/10"),
                              1280, {}, opts);
    ASSERT_TRUE(share) << share.error();
    wg::Device dev(*share, net.NewBind("a"), wg::Logger{}, clock);
    ASSERT_FALSE(dev.IpcSet(fmt::format("private_key={}\n", keys::NewPrivateKey()->Hex())));
    ASSERT_FALSE(dev.Up());
    // Once the inner loop waits in its first read, that and the next reads
    // fail.
    ASSERT_TRUE(WaitFor([&] { return mem->Reads() == 1; }));
    mem->FailReads(base::Errno("read", "utun7", c.code), c.lasting ? 1 : 3);
    if (c.lasting) {
      ASSERT_TRUE(dev.Done().Wait(5s));
      EXPECT_EQ(base::ErrnoOf(dev.Done().Err()), c.code) << dev.Done().Err();
      // The error taken, the inner loop may have read once more before the
      // device closed it; it does not go on trying.
      EXPECT_LE(mem->Reads(), 2);
      continue;
    }
    // The device retries the first failure at once and the second after a
    // wait on its clock (beside the timer loop's); the inner device is read
    // once more each time, and no more often (the layer's own reading
    // thread reads once ahead of the device).
    const int ahead = wakes ? 0 : 1;
    auto parked_after = [&](int n) {
      return WaitFor([&] { return mem->Reads() == n + ahead && clock.Waiters() == 2; });
    };
    ASSERT_TRUE(parked_after(2));
    clock.Advance(10ms);
    ASSERT_TRUE(parked_after(3));
    EXPECT_FALSE(dev.Done().Done());
    dev.Close();
  }
}

TEST(ShareStats, JSONKeys) {
  ShareStats s{2, 7, 100, 200};
  EXPECT_EQ(base::json::Encode(s), R"({"flows":2,"total":7,"rx_bytes":100,"tx_bytes":200})");
}

}  // namespace
}  // namespace zarkel::engine

/*
 * Drives a MemoryDevice from both sides: packets enter through Inject and leave through Read, or
 * enter through Write and leave through TakeWritten or a callback. Each test builds its own
 * device, so no state carries over. Only the last test uses threads; the others make sure an
 * answer is ready before each call that could block, since nothing else would wake it.
 */
#include "internal/tun/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace zarkel::tun {
namespace {

using Packet = MemoryDevice::Packet;
constexpr size_t kOffset = 16;

// Buffers for one Read of up to n packets of up to 64 bytes behind kOffset.
struct Batch {
  // storage is complete before any span is taken, so the spans stay valid. Each covers all 80
  // bytes, 16 of offset and 64 of payload, because Read applies the offset itself.
  explicit Batch(size_t n) : storage(n, std::vector<uint8_t>(kOffset + 64)), sizes(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Meaningful only for i below the count the last Read returned; sizes[i] leaves out the offset.
  Packet At(size_t i) const {
    return Packet(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
};

TEST(MemoryDevice, ReadHandsOutInjectedPacketsInOrderUpToTheBatchSize) {
  MemoryDevice dev("mem0", 1280, 2);
  // Packet i is i bytes of value i, so both length and content show which one arrived.
  for (uint8_t i = 1; i <= 3; i++) ASSERT_FALSE(dev.Inject(Packet(i, i)));

  // There is room for four packets, but the device's batch size of 2 is the limit that applies.
  Batch b(4);
  auto n = dev.Read(b.bufs, b.sizes, kOffset);
  ASSERT_TRUE(n.has_value()) << n.error();
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(b.At(0), Packet(1, 1));
  EXPECT_EQ(b.At(1), Packet(2, 2));
  n = dev.Read(b.bufs, b.sizes, kOffset);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_EQ(b.At(0), Packet(3, 3));
}

TEST(MemoryDevice, OversizedPacketIsAnErrorAndTheNextOneStillComes) {
  MemoryDevice dev;
  // 100 bytes cannot fit the 64 behind kOffset. The failing read uses the packet up, so the next
  // read reaches the 10-byte one.
  ASSERT_FALSE(dev.Inject(Packet(100, 7)));
  ASSERT_FALSE(dev.Inject(Packet(10, 8)));
  Batch b(1);
  auto n = dev.Read(b.bufs, b.sizes, kOffset);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Message().find("does not fit"), std::string::npos) << n.error();
  n = dev.Read(b.bufs, b.sizes, kOffset);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_EQ(b.At(0), Packet(10, 8));
}

TEST(MemoryDevice, WrittenPacketsGoToTheQueueOrTheCallback) {
  MemoryDevice dev;
  std::array<uint8_t, kOffset + 3> a{};
  a[kOffset] = 0x45;
  a[kOffset + 2] = 9;
  std::vector<std::span<uint8_t>> bufs{a};
  ASSERT_EQ(dev.Write(bufs, kOffset).value_or(0), 1u);
  auto got = dev.TakeWritten(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (Packet{0x45, 0, 9}));

  std::vector<Packet> seen;
  dev.OnWrite([&](std::span<const uint8_t> p) { seen.emplace_back(p.begin(), p.end()); });
  ASSERT_EQ(dev.Write(bufs, kOffset).value_or(0), 1u);
  EXPECT_EQ(seen, (std::vector<Packet>{{0x45, 0, 9}}));

  // The callback took the last packet, so the queue is empty and only the canceled context lets
  // TakeWritten return.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto none = dev.TakeWritten(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::ErrCanceled)) << none.error();
}

TEST(MemoryDevice, EventsStartWithUpAndFollowTheTest) {
  MemoryDevice dev("mem0", 1420);
  EXPECT_EQ(dev.NextEvent(), Event::kUp);
  dev.SetMTU(1280);
  EXPECT_EQ(dev.NextEvent(), Event::kMTUUpdate);
  EXPECT_EQ(dev.MTU().value_or(0), 1280);
  dev.PushEvent(Event::kDown);
  EXPECT_EQ(dev.NextEvent(), Event::kDown);
}

// Every blocking call returns once the device is closed, also when it was
// already waiting; later calls fail with ErrClosed.
TEST(MemoryDevice, CloseWakesEveryBlockedCall) {
  MemoryDevice dev;
  // Takes the initial kUp, so that the NextEvent below can only end through Close.
  ASSERT_EQ(dev.NextEvent(), Event::kUp);
  // All three results start as successes, so a call that left its result unset would fail the
  // checks.
  base::Result<size_t> read = 0;
  base::Result<Packet> taken = Packet{};
  std::optional<Event> event = Event::kUp;
  {
    // The jthreads join at the end of this scope, so the results are read only after every thread
    // has written its own.
    std::jthread r([&] {
      Batch b(1);
      read = dev.Read(b.bufs, b.sizes, kOffset);
    });
    std::jthread t([&] { taken = dev.TakeWritten(base::Context::Background()); });
    std::jthread e([&] { event = dev.NextEvent(); });
    // Closing before the threads block must give the same answers, so the
    // test does not wait for them to park.
    ASSERT_FALSE(dev.Close());
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(base::Is(read.error(), ErrClosed));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(base::Is(taken.error(), ErrClosed));
  EXPECT_EQ(event, std::nullopt);

  EXPECT_FALSE(dev.Close());  // idempotent
  EXPECT_TRUE(base::Is(dev.Inject(Packet(1, 1)), ErrClosed));
  std::array<uint8_t, 4> a{};
  std::vector<std::span<uint8_t>> bufs{a};
  auto w = dev.Write(bufs, 0);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "tun: device closed");
}

}  // namespace
}  // namespace zarkel::tun

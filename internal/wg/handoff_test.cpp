#include "internal/wg/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zarkel::wg {
namespace {

struct Batch : Handoff::Slot {
  int producer = -1;
  int seq = -1;
};

// Two producers with two slots each, refilling them as fast as the
// consumer gives them back: every batch arrives once, in each producer's
// order, and no slot is refilled while the consumer still reads it.
TEST(Handoff, KeepsOrderAndNeverRefillsASlotInUse) {
  constexpr int kBatches = 5000;
  Handoff h;
  std::vector<std::thread> producers;
  for (int id = 0; id < 2; id++) {
    producers.emplace_back([&h, id] {
      Batch slots[2];
      for (int seq = 0; seq < kBatches; seq++) {
        Batch& b = slots[seq % 2];
        ASSERT_TRUE(h.Acquire(b));
        b.producer = id;
        b.seq = seq;
        h.Push(b);
      }
      for (auto& b : slots) h.Acquire(b);
    });
  }
  int next[2] = {0, 0};
  for (int got = 0; got < 2 * kBatches; got++) {
    auto* b = static_cast<Batch*>(h.Pop());
    ASSERT_NE(b, nullptr);
    const int producer = b->producer, seq = b->seq;
    ASSERT_EQ(seq, next[producer]) << "producer " << producer;
    next[producer]++;
    std::this_thread::yield();  // give a producer the chance to misbehave
    ASSERT_EQ(b->seq, seq);
    h.Release(*b);
  }
  for (auto& t : producers) t.join();
}

// Close wakes a waiting consumer, refuses further batches, and still lets a
// producer wait until the consumer is done with the slot it holds.
TEST(Handoff, CloseWakesEveryoneButWaitsForTheSlotInUse) {
  Handoff h;
  Batch held, queued;
  ASSERT_TRUE(h.Acquire(held));
  h.Push(held);
  h.Push(queued);
  ASSERT_EQ(h.Pop(), &held);

  std::atomic<bool> acquired{false};
  std::thread producer([&] {
    EXPECT_FALSE(h.Acquire(held));  // after Close, once given back
    acquired = true;
  });
  h.Close();
  EXPECT_FALSE(h.Acquire(queued));  // dropped from the queue, so free at once
  EXPECT_EQ(h.Pop(), nullptr);
  EXPECT_FALSE(acquired.load());
  h.Release(held);
  producer.join();
  EXPECT_TRUE(acquired.load());

  Handoff idle;
  std::thread consumer([&] { EXPECT_EQ(idle.Pop(), nullptr); });
  idle.Close();
  consumer.join();
}

// Work that holds the helper inside until the test opens it.
struct Gate : SharedWork {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Share() override {
    std::unique_lock lock(mu);
    entered++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered > 0; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Withdraw returns only once the helper has left the work (its memory may
// be reused after), and takes back an offer the helper has not taken yet.
TEST(ShareHelper, WithdrawWaitsForTheHelperAndTakesBackAnOffer) {
  ShareHelper helper(true, "test-help");
  Gate a, b;
  helper.Offer(a);
  a.WaitEntered();
  helper.Offer(b);  // the helper is busy in a
  std::atomic<bool> withdrawn{false};
  std::thread owner([&] {
    helper.Withdraw(a);
    withdrawn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(withdrawn.load());
  helper.Withdraw(b);
  a.Open();
  owner.join();
  helper.Close();
  EXPECT_EQ(a.entered, 1);
  EXPECT_EQ(b.entered, 0);

  ShareHelper off(false, "test-off");  // no thread: offers are ignored
  Gate c;
  off.Offer(c);
  off.Withdraw(c);
  off.Close();
  EXPECT_EQ(c.entered, 0);
}

// A producer pre-empted in the middle of HandOver until the consumer is
// done with the batch, if it already has it. The consumer lets the helper
// in before it takes the offer back: the helper gets each batch while it
// is in the consumer's hands, and never after.
TEST(HandOver, TheHelperWorksOnABatchOnlyInItsTurn) {
  struct Batch : Handoff::Slot, SharedWork {
    std::mutex mu;
    std::condition_variable cv;
    bool in_turn = false;
    int shared_in_turn = 0, shared_late = 0;
    void Share() override {
      std::lock_guard lock(mu);
      (in_turn ? shared_in_turn : shared_late)++;
      cv.notify_all();
    }
  };
  DataPathTesting::pause = [](Handoff& to, Handoff::Slot& slot) { (void)to.Acquire(slot); };
  Handoff h;
  ShareHelper helper(true, "test-help");
  Batch b;
  constexpr int kTurns = 3;
  std::thread consumer([&] {
    h.Consume<Batch>([&](Batch& got) {
      {
        std::unique_lock lock(got.mu);
        // Bounded, so that a helper never offered the batch fails the test
        // rather than hangs it.
        EXPECT_TRUE(
            got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.shared_in_turn > 0; }));
        got.shared_in_turn = 0;
      }
      helper.Withdraw(got);
      std::lock_guard lock(got.mu);
      got.in_turn = false;
    });
  });
  for (int turn = 0; turn < kTurns; turn++) {
    ASSERT_TRUE(h.Acquire(b));
    {
      std::lock_guard lock(b.mu);
      b.in_turn = true;
    }
    HandOver(h, b, helper, b, true);
  }
  ASSERT_TRUE(h.Acquire(b));
  helper.Close();  // after the helper has left what it took
  h.Close();
  consumer.join();
  DataPathTesting::pause = nullptr;
  EXPECT_EQ(b.shared_late, 0);
}

}  // namespace
}  // namespace zarkel::wg

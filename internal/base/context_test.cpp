#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zarkel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Wait(1ms));
  bool ran = false;
  auto hook = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, unused] = WithTimeout(child, 1h);
  int runs = 0;
  auto hook = grandchild.OnCancel([&] { runs++; });
  EXPECT_FALSE(grandchild.Err());

  cancel();
  cancel();  // twice is fine
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(grandchild.Wait());

  // A hook on an ended context runs at once.
  bool late = false;
  auto late_hook = child.OnCancel([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

// Nobody asks Err(): the deadline alone runs the hook. (Err() may report the
// end while another thread is still running the hooks, so the test waits for
// the hook itself.)
TEST(Context, DeadlineFiresHooksOnTime) {
  std::promise<void> fired;
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto hook = ctx.OnCancel([&] { fired.set_value(); });
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");

  // A child asking for a later deadline keeps its parent's.
  auto [parent, c1] = WithTimeout(Context(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(TimeLeft(past), Duration::zero());
}

// The watcher sleeps until its earliest deadline; a sooner one added while
// it sleeps must still wake it, and contexts that end first leave its queue
// at once rather than at their deadline.
TEST(Context, DeadlineWatchOfManyContexts) {
  const size_t before = DeadlinesWaiting();
  std::vector<std::pair<Context, CancelFunc>> later;
  for (int i = 0; i < 1000; i++) later.push_back(WithTimeout(Context(), 1h + i * 1ms));
  EXPECT_GE(DeadlinesWaiting(), before + 1000);

  std::promise<void> fired;
  auto [soon, c] = WithTimeout(Context(), 20ms);
  auto hook = soon.OnCancel([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  for (auto& [ctx, cancel] : later) {
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  EXPECT_LE(DeadlinesWaiting(), before);
  // Ended by a parent: gone from the queue as well.
  auto [parent, end_parent] = WithCancel(Context());
  auto [child, unused] = WithTimeout(parent, 1h);
  end_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_LE(DeadlinesWaiting(), before);
}

TEST(Context, CustomCause) {
  Error why = NewError("shutting down");
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, c] = WithCancel(ctx);
  cancel.Cancel(why);
  EXPECT_TRUE(Is(child.Err(), why));
}

TEST(Context, ReleasedHookDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    auto hook = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

// Releasing a hook while another thread runs it waits for it to finish, so
// whatever the hook touches may be destroyed right after.
TEST(Context, ReleaseWaitsForARunningHook) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto hook = ctx.OnCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    hook.Release();
    EXPECT_TRUE(finished);
  });
  release = true;
  releaser.join();
  canceller.join();
}

TEST(Context, ChildDiesBeforeParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 1000; i++) {
    auto [child, c] = WithTimeout(parent, 1h);
    auto hook = child.OnCancel([] {});
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, CancelFuncOutlivesContext) {
  CancelFunc cancel;
  {
    auto [ctx, c] = WithCancel(Context());
    cancel = c;
  }
  cancel();  // no context left: nothing happens
}

}  // namespace
}  // namespace zarkel::base

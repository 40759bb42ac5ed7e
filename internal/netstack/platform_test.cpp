/*
 * Runs one set of checks against both pollers over a real socket pair: a_ is the watched end, b_
 * the peer that writes or closes. Ready does a Wait that does not block, so a test sees just what
 * is pending at that moment. On Linux the two parameters give epoll and poll(2); elsewhere both
 * give poll(2).
 */
#include "internal/netstack/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zarkel::netstack {
namespace {

// Both forms run here: the one this system uses and the portable one.
class PollerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto p = GetParam() ? Poller::NewPortable() : Poller::New();
    ASSERT_TRUE(p) << p.error().Message();
    poller_ = std::move(*p);
    ASSERT_FALSE(SocketPair(SOCK_STREAM, a_, b_));
    ::fcntl(a_.Get(), F_SETFL, O_NONBLOCK);
  }

  // The events of one Wait that returns at once.
  std::vector<Poller::Event> Ready() {
    Poller::Event ev[8];
    int n = poller_->Wait(ev, 0);
    EXPECT_GE(n, 0);
    return {ev, ev + std::max(n, 0)};
  }

  void Drain() {
    char buf[256];
    // Ends at EAGAIN, or at 0 after the peer has closed. a_ must be non-blocking, or the last read
    // would hang.
    while (::read(a_.Get(), buf, sizeof buf) > 0) {
    }
  }

  std::unique_ptr<Poller> poller_;
  base::UniqueFD a_, b_;
  int tag_ = 0;
};

TEST_P(PollerTest, EdgeTriggeredReportsEachNewReadinessOnce) {
  ASSERT_FALSE(poller_->Add(a_.Get(), Poller::kRead | Poller::kWrite | Poller::kEdge, &tag_));
  auto first = Ready();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].tag, &tag_);
  EXPECT_FALSE(first[0].readable);
  EXPECT_TRUE(first[0].writable);
  EXPECT_TRUE(Ready().empty()) << "still writable, but no new edge";

  ASSERT_EQ(::write(b_.Get(), "x", 1), 1);
  auto data = Ready();
  ASSERT_EQ(data.size(), 1u);
  // Writable is left unchecked: epoll may report it again along with the new data, while the poll
  // form holds it back until Rearm.
  EXPECT_TRUE(data[0].readable);
  EXPECT_TRUE(Ready().empty()) << "the byte is still there, but was reported";

  // Read to the end: the next byte is a new edge.
  Drain();
  // Needed by the poll form, a no-op for epoll. It follows Drain, because rearming with the byte
  // unread would report that byte again.
  poller_->Rearm(a_.Get(), Poller::kRead);
  EXPECT_TRUE(Ready().empty());
  ASSERT_EQ(::write(b_.Get(), "y", 1), 1);
  auto again = Ready();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].readable);

  // The other end's close reads as readable (the read then returns 0).
  Drain();
  poller_->Rearm(a_.Get(), Poller::kRead);
  b_.Reset();
  auto closed = Ready();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].readable);
}

TEST_P(PollerTest, LevelTriggeredReportsUntilTakenAndRemovedNever) {
  ASSERT_FALSE(poller_->Add(a_.Get(), Poller::kRead, &tag_));
  EXPECT_TRUE(Ready().empty());
  ASSERT_EQ(::write(b_.Get(), "x", 1), 1);
  EXPECT_EQ(Ready().size(), 1u);
  EXPECT_EQ(Ready().size(), 1u);
  Drain();
  EXPECT_TRUE(Ready().empty());

  ASSERT_EQ(::write(b_.Get(), "x", 1), 1);
  // The byte is still pending, so the silence that follows is the work of Remove.
  poller_->Remove(a_.Get());
  EXPECT_TRUE(Ready().empty());
}

TEST_P(PollerTest, AddWhileAnotherThreadWaits) {
  Poller::Event ev[4];
  int n = -2;
  // Waits without limit, so the join returns only if the waiter notices the Add, whether that
  // comes before or during its wait.
  std::thread waiter([&] { n = poller_->Wait(ev, -1); });
  ASSERT_EQ(::write(b_.Get(), "x", 1), 1);
  ASSERT_FALSE(poller_->Add(a_.Get(), Poller::kRead | Poller::kEdge, &tag_));
  waiter.join();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ev[0].tag, &tag_);
  EXPECT_TRUE(ev[0].readable);
}

INSTANTIATE_TEST_SUITE_P(Forms, PollerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

TEST(SocketPairTest, EndsAreClosedOnExec) {
  base::UniqueFD a, b;
  ASSERT_FALSE(SocketPair(SOCK_STREAM, a, b));
  for (int fd : {a.Get(), b.Get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace zarkel::netstack

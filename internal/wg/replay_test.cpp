/*
 * Checks the replay window by feeding a fresh filter sequences of counters and comparing each
 * verdict, first from a table of edge cases, then over a long run of swapped pairs that turns the
 * ring.
 */
#include "internal/wg/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarkel::wg {
namespace {

constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);
constexpr uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilter, Sequences) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // With W = 8128, counter 1 is exactly 8128 behind W + 1 and passes, while 0 is one further and
  // fails. In the wrap case 64 and 8256 share a word and bit.
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"reordered within the window", {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}}},
      {"jump then late arrivals", {{W + 10, true}, {10, true}, {9, false}, {W + 10, false}}},
      {"window edge", {{W + 1, true}, {1, true}, {0, false}}},
      {"far jump clears the ring", {{1, true}, {1000000, true}, {1, false}, {999999, true}}},
      {"a counter reused after the ring wrapped",
       {{64, true}, {64 + 64 * ReplayFilter::kRingWords, true}, {64, false}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {~uint64_t{0}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFilter f;
    for (const Step& s : c.steps) EXPECT_EQ(f.Accept(s.counter, kLimit), s.accepted) << s.counter;
  }
}

TEST(ReplayFilter, EveryCounterOfALongShuffledRunOnce) {
  ReplayFilter f;
  // Pairs swapped: 1,0,3,2,... all accepted once, none twice.
  for (uint64_t i = 0; i < 10000; i += 2) {
    EXPECT_TRUE(f.Accept(i + 1, kLimit));
    EXPECT_TRUE(f.Accept(i, kLimit));
    EXPECT_FALSE(f.Accept(i, kLimit));
  }
  // Without the reset, 0 would lie 9999 behind the greatest counter and be refused as too old.
  f.Reset();
  EXPECT_TRUE(f.Accept(0, kLimit));
}

}  // namespace
}  // namespace zarkel::wg

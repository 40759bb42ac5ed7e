/*
 * Checks that ParallelFor calls each index below n exactly once while three threads share one pool
 * of 0, 1 or 3 helpers.
 */
#include "internal/wg/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarkel::wg {
namespace {

TEST(Workers, EveryIndexRunsOnceWithSeveralCallersAtOnce) {
  for (size_t helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    Workers pool(helpers);
    constexpr int kCallers = 3;
    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> hits(kCallers);
    for (auto& h : hits) h = std::vector<std::atomic<int>>(1000);
    for (int c = 0; c < kCallers; c++) {
      callers.emplace_back([&, c] {
        // At 16 items per helper, counts up to 9 run inline on the caller; 1000 / 16 = 62 lets the
        // whole pool join in.
        for (size_t n : {0, 1, 7, 8, 9, 1000}) {
          for (auto& h : hits[c]) h = 0;
          pool.ParallelFor(n, [&](size_t i) { hits[c][i]++; });
          for (size_t i = 0; i < hits[c].size(); i++) {
            ASSERT_EQ(hits[c][i].load(), i < n ? 1 : 0) << "n=" << n << " i=" << i;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
  }
}

}  // namespace
}  // namespace zarkel::wg

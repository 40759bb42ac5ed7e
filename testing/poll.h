// Polling for a condition that another thread makes true, in tests whose
// code under test offers nothing to wait on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zarkel::testing {

// Polls cond (yielding, for a few real seconds at most).
inline bool WaitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zarkel::testing

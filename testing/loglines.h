// The lines a component logged, kept for a test to count and wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace zarkel::testing {

class LogLines {
 public:
  // A Logf that records into this; it must not outlive it.
  base::Logf Sink() {
    return base::Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines starting with prefix.
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }
  // Waits until n lines starting with prefix have been logged; false when
  // the timeout (which only bounds a broken test) passes first.
  bool WaitFor(std::string_view prefix, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(prefix) >= n; });
  }
  // Every line, each ending in a newline (for failure messages).
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  size_t countLocked(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace zarkel::testing

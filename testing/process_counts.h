// This process's threads and open descriptors, for tests that hold a
// server to bounds under load: a reading now, and the highest seen while a
// sampler runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace zarkel::testing {

inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct ProcessCounts {
  size_t threads = CountEntries("/proc/self/task");
  size_t fds = CountEntries("/proc/self/fd");
};

// Samples the counts on a thread of its own (counted too) until Stop.
class PeakCounts {
 public:
  PeakCounts()
      : thread_([this] {
          while (!done_) {
            ProcessCounts now;
            threads_ = std::max<size_t>(threads_, now.threads);
            fds_ = std::max<size_t>(fds_, now.fds);
            std::this_thread::yield();
          }
        }) {}
  ~PeakCounts() { Stop(); }
  // Ends the sampling and gives the highest counts seen.
  ProcessCounts Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ProcessCounts peak;
    peak.threads = threads_;
    peak.fds = fds_;
    return peak;
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<size_t> threads_ = 0, fds_ = 0;
  std::thread thread_;
};

}  // namespace zarkel::testing

// A small pool of threads that share the independent parts of one batch
// (sealing or opening each packet). The caller works along and gets its
// batch back finished, so packet order stays the caller's business.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zarkel::wg {

class Workers {
 public:
  // `threads` helpers besides the callers; 0 runs everything inline.
  explicit Workers(size_t threads);
  // Stops and joins the helpers.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn(i) for every i in [0, n), on the caller's and the helpers'
  // threads, and returns when all have run. Several callers may use the
  // pool at once. fn is only borrowed (no copy, no allocation).
  template <class F>
  void ParallelFor(size_t n, F& fn) {
    Run(n, Task{&fn, [](void* f, size_t i) { (*static_cast<F*>(f))(i); }});
  }
  template <class F>
  void ParallelFor(size_t n, F&& fn) {
    ParallelFor(n, fn);
  }

  // Helpers for this machine: one per core beyond the two the device's own
  // loops keep busy, at most 6.
  static size_t DefaultThreads();

 private:
  struct Task {
    void* fn;
    void (*call)(void* fn, size_t i);
  };
  struct Job {
    Task task{};
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    size_t active = 0;  // helpers inside, under mu_
  };
  void Run(size_t n, Task task);
  void Work(Job& job);
  void Loop();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarkel::wg

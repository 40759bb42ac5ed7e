#include "internal/wg/workers.h"

#include <algorithm>

namespace zarkel::wg {
namespace {

// Each helper woken should get at least this many items: waking a thread
// costs about as much as sealing a dozen full-size packets.
constexpr size_t kPerHelper = 16;
constexpr size_t kChunk = 4;
// How long a caller that finished its share spins before it sleeps; the
// helpers usually finish within it.
constexpr int kSpins = 4000;

}  // namespace

Workers::Workers(size_t threads) {
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t Workers::DefaultThreads() {
  size_t cores = std::thread::hardware_concurrency();
  return cores > 2 ? std::min<size_t>(cores - 2, 6) : 0;
}

void Workers::Work(Job& job) {
  for (;;) {
    size_t first = job.next.fetch_add(kChunk, std::memory_order_relaxed);
    if (first >= job.n) return;
    size_t last = std::min(first + kChunk, job.n);
    for (size_t i = first; i < last; i++) job.task.call(job.task.fn, i);
    job.done.fetch_add(last - first, std::memory_order_acq_rel);
  }
}

void Workers::Run(size_t n, Task task) {
  const size_t helpers = std::min(threads_.size(), n / kPerHelper);
  if (helpers == 0) {
    for (size_t i = 0; i < n; i++) task.call(task.fn, i);
    return;
  }
  Job job;
  job.task = task;
  job.n = n;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(&job);
  }
  for (size_t i = 0; i < helpers; i++) work_cv_.notify_one();
  Work(job);
  for (int i = 0; i < kSpins && job.done.load(std::memory_order_acquire) != n; i++) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lock(mu_);
  // No helper may pick the job up once it is ours to finish.
  if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
  done_cv_.wait(lock, [&] { return job.done.load() == n && job.active == 0; });
}

void Workers::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job* job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->n) {
      jobs_.pop_front();
      continue;
    }
    job->active++;
    lock.unlock();
    Work(*job);
    lock.lock();
    job->active--;
    if (job->active == 0) done_cv_.notify_all();
  }
}

}  // namespace zarkel::wg

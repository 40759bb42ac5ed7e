/*
 * Passes slots from producers to one consumer through a mutex-guarded queue, and runs a helper
 * thread that joins work offered to it. Push marks a slot busy and Release or Close frees it,
 * which is what its producer waits for in Acquire. A side about to sleep notes so under the mutex,
 * and the other reads that note there and notifies after unlocking.
 */
#include "internal/wg/handoff.h"

#include <pthread.h>

#include <utility>

namespace zarkel::wg {

bool Handoff::Acquire(Slot& slot) {
  std::unique_lock lock(mu_);
  // Also once closed: the consumer may still be using the slot.
  if (slot.busy) {
    producers_wait_++;
    free_cv_.wait(lock, [&] { return !slot.busy; });
    producers_wait_--;
  }
  return !closed_;
}

bool Handoff::Busy(const Slot& slot) {
  std::lock_guard lock(mu_);
  return slot.busy;
}

void Handoff::Push(Slot& slot) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    slot.busy = true;
    queue_.push_back(&slot);
    // Read under the mutex that guards the consumer's check, so a consumer about to sleep either
    // finds this slot or is seen waiting here.
    wake = consumer_waits_;
  }
  if (wake) work_cv_.notify_one();
}

Handoff::Slot* Handoff::Pop() {
  std::unique_lock lock(mu_);
  if (queue_.empty() && !closed_) {
    consumer_waits_ = true;
    work_cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    consumer_waits_ = false;
  }
  if (closed_) return nullptr;
  Slot* s = queue_.front();
  queue_.pop_front();
  return s;
}

void Handoff::Release(Slot& slot) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    slot.busy = false;
    wake = producers_wait_ > 0;
  }
  // Producers wait for different slots on one condition variable, so waking just one could pick a
  // producer whose slot is still busy.
  if (wake) free_cv_.notify_all();
}

void Handoff::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Pop returns null from now on, so no consumer will release these. A slot already popped stays
    // busy until its Release.
    for (Slot* s : queue_) s->busy = false;
    queue_.clear();
  }
  work_cv_.notify_all();
  free_cv_.notify_all();
}

void HandOver(Handoff& to, Handoff::Slot& slot, ShareHelper& helper, SharedWork& work, bool share) {
  if (share) helper.Offer(work);
  if (DataPathTesting::pause) DataPathTesting::pause(to, slot);
  to.Push(slot);
}

bool HelpersWanted() {
  return DataPathTesting::always_help || std::thread::hardware_concurrency() >= 4;
}

void NameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

ShareHelper::ShareHelper(bool enabled, const char* name) {
  if (enabled) {
    thread_ = std::thread([this, name] {
      NameThisThread(name);
      Run();
    });
  }
}

void ShareHelper::Offer(SharedWork& work) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !thread_.joinable()) return;
    offered_ = &work;
    wake = sleeps_;
  }
  if (wake) offer_cv_.notify_one();
}

void ShareHelper::Withdraw(SharedWork& work) {
  std::unique_lock lock(mu_);
  if (offered_ == &work) offered_ = nullptr;
  if (working_ != &work) return;
  withdrawers_++;
  left_cv_.wait(lock, [&] { return working_ != &work; });
  withdrawers_--;
}

void ShareHelper::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  offer_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ShareHelper::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!offered_ && !closed_) {
      sleeps_ = true;
      offer_cv_.wait(lock, [&] { return offered_ || closed_; });
      sleeps_ = false;
    }
    if (closed_) return;
    // The offer moves from offered_ to working_ under one lock, so Withdraw finds the work in one
    // of the two while the helper can still touch it.
    SharedWork* work = std::exchange(offered_, nullptr);
    working_ = work;
    lock.unlock();
    work->Share();
    lock.lock();
    working_ = nullptr;
    if (withdrawers_ > 0) left_cv_.notify_all();
  }
}

PacketBuffers::PacketBuffers(size_t count, size_t size)
    : storage_(std::make_unique_for_overwrite<uint8_t[]>(count * size)),
      span_storage_(std::make_unique<std::span<uint8_t>[]>(count)),
      spans_(span_storage_.get(), count) {
  // Span i starts at i * size: with a size of 65536, span 2 starts at byte 131072.
  for (size_t i = 0; i < count; i++)
    spans_[i] = std::span<uint8_t>(storage_.get() + i * size, size);
}

}  // namespace zarkel::wg

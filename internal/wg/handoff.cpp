#include "internal/wg/handoff.h"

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

void Handoff::Push(Slot& slot) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    slot.busy = true;
    queue_.push_back(&slot);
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
  if (wake) free_cv_.notify_all();
}

void Handoff::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Slot* s : queue_) s->busy = false;
    queue_.clear();
  }
  work_cv_.notify_all();
  free_cv_.notify_all();
}

PacketBuffers::PacketBuffers(size_t count, size_t size)
    : storage_(std::make_unique_for_overwrite<uint8_t[]>(count * size)),
      span_storage_(std::make_unique<std::span<uint8_t>[]>(count)),
      spans_(span_storage_.get(), count) {
  for (size_t i = 0; i < count; i++) spans_[i] = std::span<uint8_t>(storage_.get() + i * size, size);
}

}  // namespace zarkel::wg

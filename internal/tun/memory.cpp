/*
 * An in-process Device made of queues instead of a kernel interface. Inject fills the inbound
 * queue that Read and ReadOrWake empty, while packets given to Write land in a queue for
 * TakeWritten or go straight to the OnWrite callback. One mutex guards the queues and the closed
 * flag, with separate condition variables for readers, takers of written packets and waiters for
 * events. ReadOrWake sleeps in poll, where a condition variable cannot reach it, so whatever gives
 * readers something to see also raises inbound_wake_ when wakes_ is set.
 */
#include "internal/tun/memory.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zarkel::tun {

// A batch size of 0 becomes 1; otherwise takeLocked's limit would be 0 and reads would return no
// packets for ever.
MemoryDevice::MemoryDevice(std::string name, int mtu, size_t batch_size, bool wakes)
    : name_(std::move(name)),
      batch_size_(std::max<size_t>(batch_size, 1)),
      wakes_(wakes),
      mtu_(mtu) {
  events_.push_back(Event::kUp);
  if (wakes_ && inbound_wake_.Open()) std::abort();  // out of descriptors in a test
}

MemoryDevice::~MemoryDevice() { (void)Close(); }

base::Error MemoryDevice::Inject(std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    inbound_.emplace_back(packet.begin(), packet.end());
  }
  inbound_cv_.notify_one();
  // Raised only after the packet is queued: a reader that drained an earlier raise would find the
  // queue empty and sleep on with the packet waiting.
  if (wakes_) inbound_wake_.Raise();
  return {};
}

base::Result<MemoryDevice::Packet> MemoryDevice::TakeWritten(const base::Context& ctx) {
  // The hook takes mu_, so it must be unregistered after the lock is let go:
  // it is declared first and destroyed last.
  base::CancelHook hook = ctx.OnCancel([this] {
    // Holding mu_ keeps the notification from falling between the waiter's check of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    written_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  written_cv_.wait(lock, [&] { return !written_.empty() || closed_ || ctx.Done(); });
  // A queued packet wins over close and cancellation, so what was written before Close can still
  // be taken.
  if (!written_.empty()) {
    Packet p = std::move(written_.front());
    written_.pop_front();
    return p;
  }
  if (closed_) return std::unexpected(ErrClosed);
  return std::unexpected(ctx.Err());
}

void MemoryDevice::OnWrite(std::function<void(std::span<const uint8_t>)> fn) {
  std::lock_guard lock(mu_);
  if (fn) {
    on_write_ = std::make_shared<std::function<void(std::span<const uint8_t>)>>(std::move(fn));
  } else {
    on_write_.reset();
  }
}

void MemoryDevice::PushEvent(Event e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(e);
  }
  events_cv_.notify_all();
}

void MemoryDevice::SetMTU(int mtu) {
  {
    std::lock_guard lock(mu_);
    // Stored before the event is queued, so whoever is woken by kMTUUpdate reads the new value.
    mtu_ = mtu;
  }
  PushEvent(Event::kMTUUpdate);
}

void MemoryDevice::FailReads(const base::Error& err, int times) {
  std::lock_guard lock(mu_);
  // Each entry fails one read, and takeLocked hands these out ahead of queued packets.
  for (int i = 0; i < times; i++) read_errors_.push_back(err);
  inbound_cv_.notify_all();
  if (wakes_) inbound_wake_.Raise();
}

int MemoryDevice::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

base::Result<size_t> MemoryDevice::Read(std::span<const std::span<uint8_t>> bufs,
                                        std::span<size_t> sizes, size_t offset) {
  std::unique_lock lock(mu_);
  reads_++;
  inbound_cv_.wait(lock, [&] { return readyLocked(); });
  return takeLocked(bufs, sizes, offset);
}

base::Result<size_t> MemoryDevice::ReadOrWake(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes, size_t offset, int wake) {
  if (!wakes_) return Read(bufs, sizes, offset);
  {
    std::lock_guard lock(mu_);
    reads_++;
  }
  for (;;) {
    // Taken back before looking, so that what comes after the look raises
    // it again.
    inbound_wake_.Drain();
    {
      std::lock_guard lock(mu_);
      if (readyLocked()) return takeLocked(bufs, sizes, offset);
    }
    pollfd p[2] = {{inbound_wake_.Get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      return std::unexpected(base::Errno("poll", name_, errno));
    }
    // When both are ready the packets win: the loop goes round and takes them. An interrupted poll
    // leaves revents at zero and also just retries.
    if (p[1].revents && !p[0].revents) return 0;
  }
}

// Needs mu_ held.
base::Result<size_t> MemoryDevice::takeLocked(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes, size_t offset) {
  if (closed_) return std::unexpected(ErrClosed);
  if (!read_errors_.empty()) {
    base::Error err = std::move(read_errors_.front());
    read_errors_.pop_front();
    return std::unexpected(err);
  }
  size_t limit = std::min({bufs.size(), sizes.size(), batch_size_});
  size_t n = 0;
  while (n < limit && !inbound_.empty()) {
    Packet& p = inbound_.front();
    std::span<uint8_t> buf = bufs[n];
    // The first test keeps the unsigned subtraction from wrapping. A 2032-byte buffer at offset 32
    // takes packets of up to 2000 bytes.
    if (buf.size() < offset || buf.size() - offset < p.size()) {
      if (n > 0) break;  // hand out what fits; the error comes next time
      // The length is saved because p refers to the element about to be popped. Dropping the
      // packet keeps it from failing every later read.
      size_t len = p.size();
      inbound_.pop_front();
      return std::unexpected(
          base::Errorf("tun: packet of {} bytes does not fit a buffer of {} at offset {}", len,
                       buf.size(), offset));
    }
    std::copy(p.begin(), p.end(), buf.begin() + static_cast<ptrdiff_t>(offset));
    sizes[n] = p.size();
    inbound_.pop_front();
    n++;
  }
  return n;
}

base::Result<size_t> MemoryDevice::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::shared_ptr<std::function<void(std::span<const uint8_t>)>> fn;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    fn = on_write_;
    for (auto buf : bufs) {
      refused = refused || buf.size() < offset;
      if (!fn && buf.size() >= offset) {
        written_.emplace_back(buf.begin() + static_cast<ptrdiff_t>(offset), buf.end());
      }
    }
  }
  if (fn) {
    // Called without mu_, so the callback may call Inject or other methods of this device; the
    // shared_ptr copy keeps it alive if OnWrite replaces it meanwhile.
    for (auto buf : bufs) {
      if (buf.size() >= offset) (*fn)(buf.subspan(offset));
    }
  } else {
    written_cv_.notify_all();
  }
  if (refused) return std::unexpected(base::NewError("tun: offset beyond buffer"));
  return bufs.size();
}

std::optional<Event> MemoryDevice::NextEvent() {
  std::unique_lock lock(mu_);
  events_cv_.wait(lock, [&] { return !events_.empty() || closed_; });
  if (closed_) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

base::Result<std::string> MemoryDevice::Name() const { return name_; }

base::Result<int> MemoryDevice::MTU() const {
  std::lock_guard lock(mu_);
  return mtu_;
}

base::Error MemoryDevice::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // written_ is left alone, for TakeWritten to finish.
    inbound_.clear();
    events_.clear();
  }
  inbound_cv_.notify_all();
  if (wakes_) inbound_wake_.Raise();
  written_cv_.notify_all();
  events_cv_.notify_all();
  return {};
}

}  // namespace zarkel::tun

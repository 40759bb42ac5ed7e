// The TUN device of userspace mode: its packet side is a stack.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/netstack/netstack.h"

namespace zarkel::netstack {
namespace {

// What the stack sends and the device has not yet read; beyond this the
// stack's packets are dropped (TCP recovers) instead of piling up.
constexpr size_t kOutQueueLimit = 1024;

// State shared by the device and the output callback it gives the stack. `mu` guards every other
// member, and both hold the queue through a shared_ptr.
struct OutQueue {
  std::mutex mu;
  std::condition_variable cv;         // the reader waits for packets
  std::condition_variable closed_cv;  // the event loop waits for the end
  std::deque<std::vector<uint8_t>> packets;
  bool reader_waits = false;
  bool closed = false;
  bool up_sent = false;
};

class StackTUN final : public tun::Device {
 public:
  StackTUN(std::shared_ptr<Stack> stack, int mtu)
      : stack_(std::move(stack)), mtu_(mtu), q_(std::make_shared<OutQueue>()) {
    // The callback captures the queue and not `this`, so a call that comes after the device is
    // destroyed still finds a live queue, marked closed, and returns.
    stack_->SetOutput([q = q_](std::span<const uint8_t> pkt) {
      bool wake;
      {
        std::lock_guard lock(q->mu);
        if (q->closed || q->packets.size() >= kOutQueueLimit) return;
        q->packets.emplace_back(pkt.begin(), pkt.end());
        wake = q->reader_waits;
      }
      if (wake) q->cv.notify_one();
    });
  }
  ~StackTUN() override { (void)Close(); }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::unique_lock lock(q_->mu);
    if (!q_->closed && q_->packets.empty()) {
      // Set under the lock before waiting, so the callback either queues its packet before the
      // check above or sees the flag and notifies. One flag serves one reader at a time.
      q_->reader_waits = true;
      q_->cv.wait(lock, [&] { return q_->closed || !q_->packets.empty(); });
      q_->reader_waits = false;
    }
    if (q_->closed) return std::unexpected(tun::ErrClosed);
    size_t limit = std::min({bufs.size(), sizes.size(), BatchSize()});
    size_t n = 0;
    while (n < limit && !q_->packets.empty()) {
      auto& p = q_->packets.front();
      std::span<uint8_t> buf = bufs[n];
      // The first test keeps the unsigned subtraction from wrapping. With a 1500-byte buffer and
      // offset 16, packets of up to 1484 bytes fit.
      if (buf.size() < offset || buf.size() - offset < p.size()) {
        // Packets already copied are returned first. The oversized one stays at the front for the
        // next Read, which drops it and reports it, so it can't block the queue.
        if (n > 0) break;
        size_t len = p.size();
        q_->packets.pop_front();
        return std::unexpected(
            base::Errorf("netstack: packet of {} bytes does not fit a buffer of {} at offset {}",
                         len, buf.size(), offset));
      }
      std::copy(p.begin(), p.end(), buf.begin() + static_cast<ptrdiff_t>(offset));
      sizes[n++] = p.size();
      q_->packets.pop_front();
    }
    return n;
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    {
      std::lock_guard lock(q_->mu);
      if (q_->closed) return std::unexpected(tun::ErrClosed);
    }
    // The lock is released by now: if Inject leads straight to the output callback, that callback
    // must take the same mutex. Buffers with nothing behind the offset are skipped but still
    // counted in the result.
    for (auto buf : bufs) {
      if (buf.size() > offset) stack_->Inject(buf.subspan(offset));
    }
    return bufs.size();
  }

  std::optional<tun::Event> NextEvent() override {
    std::unique_lock lock(q_->mu);
    if (!q_->closed && !q_->up_sent) {
      // The first call reports kUp; later calls block until Close and then return nullopt, which
      // ends the event stream.
      q_->up_sent = true;
      return tun::Event::kUp;
    }
    q_->closed_cv.wait(lock, [&] { return q_->closed; });
    return std::nullopt;
  }

  base::Result<std::string> Name() const override { return std::string("userspace"); }
  base::Result<int> MTU() const override { return mtu_; }
  size_t BatchSize() const override { return 64; }

  base::Error Close() override {
    {
      std::lock_guard lock(q_->mu);
      // Later calls, such as the destructor's after an explicit Close, stop here, so the stack is
      // closed once.
      if (q_->closed) return {};
      q_->closed = true;
      q_->packets.clear();
    }
    q_->cv.notify_all();
    q_->closed_cv.notify_all();
    stack_->Close();
    return {};
  }

 private:
  std::shared_ptr<Stack> stack_;
  const int mtu_;
  std::shared_ptr<OutQueue> q_;
};

}  // namespace

base::Result<std::shared_ptr<tun::Device>> NewTUN(std::shared_ptr<Stack> stack, int mtu) {
  if (!stack) return std::unexpected(base::NewError("netstack: no stack for the TUN device"));
  // A zero or negative mtu becomes 1280, so MTU() reports a positive value.
  if (mtu <= 0) mtu = 1280;
  return std::make_shared<StackTUN>(std::move(stack), mtu);
}

}  // namespace zarkel::netstack

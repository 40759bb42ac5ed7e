// A TUN device whose other side is the test: packets injected by the test
// come out of Read, packets the device writes are handed to the test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/tun/tun.h"

namespace zarkel::tun {

class MemoryDevice final : public Device {
 public:
  using Packet = std::vector<uint8_t>;

  // A device named `name` with the given MTU whose Read hands out at most
  // batch_size packets at a time (at least 1). Its first event is kUp.
  // With `wakes`, ReadOrWake can be woken as a system TUN device's can.
  explicit MemoryDevice(std::string name = "mem0", int mtu = 1420, size_t batch_size = 16,
                        bool wakes = false);
  ~MemoryDevice() override;

  // Queues a packet for Read. ErrClosed once the device is closed.
  base::Error Inject(std::span<const uint8_t> packet);

  // The oldest packet the device wrote that nobody has taken yet; blocks
  // until there is one. ErrClosed when the device is closed and nothing is
  // left to take, ctx's error when ctx ends first.
  base::Result<Packet> TakeWritten(const base::Context& ctx);

  // From now on every written packet goes to fn (on the writing thread,
  // with no lock of this device held) instead of the TakeWritten queue.
  // An empty fn restores the queue. fn must not call Write.
  void OnWrite(std::function<void(std::span<const uint8_t>)> fn);

  // The next `times` reads fail with err (a read waiting now included),
  // before any packet is handed out.
  void FailReads(const base::Error& err, int times);
  // How many times Read has been called.
  int Reads() const;

  // Queues an event for NextEvent; SetMTU also queues kMTUUpdate.
  void PushEvent(Event e);
  void SetMTU(int mtu);

  // Device. A packet longer than the space behind `offset` in its buffer
  // is dropped and Read reports the error.
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  bool ReadWakes() const override { return wakes_; }
  base::Result<size_t> ReadOrWake(std::span<const std::span<uint8_t>> bufs,
                                  std::span<size_t> sizes, size_t offset, int wake) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  std::optional<Event> NextEvent() override;
  base::Result<std::string> Name() const override;
  base::Result<int> MTU() const override;
  size_t BatchSize() const override { return batch_size_; }
  base::Error Close() override;

 private:
  // Under mu_: whether Read has something to hand out; hands it out.
  bool readyLocked() const { return !inbound_.empty() || !read_errors_.empty() || closed_; }
  base::Result<size_t> takeLocked(std::span<const std::span<uint8_t>> bufs,
                                  std::span<size_t> sizes, size_t offset);

  const std::string name_;
  const size_t batch_size_;
  const bool wakes_;
  base::WakePipe inbound_wake_;  // raised with inbound_cv_ when wakes_

  mutable std::mutex mu_;
  std::condition_variable inbound_cv_;  // injected packets, close
  std::condition_variable written_cv_;  // written packets, close
  std::condition_variable events_cv_;   // events, close
  bool closed_ = false;
  int mtu_;
  std::deque<Packet> inbound_;
  std::deque<base::Error> read_errors_;
  int reads_ = 0;
  std::deque<Packet> written_;
  std::deque<Event> events_;
  std::shared_ptr<std::function<void(std::span<const uint8_t>)>> on_write_;
};

}  // namespace zarkel::tun

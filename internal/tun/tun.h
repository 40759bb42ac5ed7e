// TUN devices: the packet side of the WireGuard device.
//
// Packets are raw IPv4 or IPv6 datagrams without any packet-information
// header. Reads and writes leave `offset` bytes free in front of every
// packet, so the device can encrypt in place behind its own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace zarkel::tun {

enum class Event { kUp, kDown, kMTUUpdate };

// The error every call of a closed device returns.
extern const base::Error ErrClosed;

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until at least one packet is available; packet i is written to
  // bufs[i] from `offset` on and its length (without the offset) stored in
  // sizes[i]. Returns the count (at most BatchSize()). ErrClosed once the
  // device is closed, also for a read already blocked.
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) = 0;
  // Whether ReadOrWake can be woken, so that one thread can wait for this
  // device's packets and for another source's at once.
  virtual bool ReadWakes() const { return false; }
  // Read, which also returns 0 (no packet) once the descriptor `wake` is
  // readable, leaving it so; where ReadWakes() is false, plain Read.
  virtual base::Result<size_t> ReadOrWake(std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes, size_t offset, int wake) {
    (void)wake;
    return Read(bufs, sizes, offset);
  }
  // Writes each buffer's bytes from `offset` on as one packet. Returns how
  // many were written. A packet the device refuses does not keep the rest
  // of the batch from going out: the first such error is returned once
  // every other packet has been written.
  virtual base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs,
                                     size_t offset) = 0;
  // Blocks until the next state event; nullopt once the device is closed.
  virtual std::optional<Event> NextEvent() = 0;
  virtual base::Result<std::string> Name() const = 0;
  virtual base::Result<int> MTU() const = 0;
  virtual size_t BatchSize() const = 0;
  // Idempotent: the second and later calls return no error and do nothing.
  virtual base::Error Close() = 0;
};

}  // namespace zarkel::tun

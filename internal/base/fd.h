// File descriptors: ownership and complete writes.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace zarkel::base {

// Owns a descriptor and closes it when it goes away.
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  UniqueFD(UniqueFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFD& operator=(UniqueFD&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD() { Reset(); }

  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes fd.
  void Reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A descriptor that a poll loop watches for POLLIN and other threads (or a
// signal handler) make readable: an eventfd on Linux, a non-blocking pipe
// elsewhere. Empty until Open.
class WakePipe {
 public:
  WakePipe() = default;
  WakePipe(WakePipe&&) noexcept = default;
  WakePipe& operator=(WakePipe&&) noexcept = default;

  Error Open();
  explicit operator bool() const { return bool(read_); }
  // The end to poll.
  int Get() const { return read_.Get(); }
  // Makes Get() readable; never blocks, async-signal-safe, keeps errno.
  void Raise() const;
  // Takes back every Raise so far.
  void Drain() const;

 private:
  UniqueFD read_;
  UniqueFD write_;  // the pipe's other end; empty with an eventfd
};

// Writes all of data to a blocking descriptor, resuming after signals and
// short writes. Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data);
// The same for a connected socket: a peer that has gone gives EPIPE, never
// the SIGPIPE that would end the whole process.
int SendAll(int fd, std::string_view data);

}  // namespace zarkel::base

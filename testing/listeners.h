// Listeners that fail on the test's word, for the accept loops' handling of
// a listening socket that breaks under them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/net.h"

namespace zarkel::testing {

// What the test keeps of a BreakableListener: the real listener and its
// failures. It lives on when the listener's owner destroys the listener
// (another thread may do so as soon as Break wakes its accept loop), so the
// real socket closes with the last of the two.
class ListenerBreaker {
 public:
  // Makes Accept fail with err from now on, the one blocked now too.
  void Break(base::Error err) {
    {
      std::lock_guard lock(mu_);
      broken_ = std::move(err);
    }
    real_->Close();
  }

 private:
  friend class BreakableListener;
  ListenerBreaker(std::unique_ptr<base::Listener> real, std::vector<base::Error> first)
      : real_(std::move(real)), first_(std::move(first)) {}

  std::unique_ptr<base::Listener> real_;
  std::mutex mu_;
  std::vector<base::Error> first_;
  size_t next_ = 0;
  base::Error broken_;
};

// A real listener whose first accepts fail with the given errors, and
// which breaks on the test's word (through Breaker), as when the socket is
// shut down or closed under its user.
class BreakableListener final : public base::Listener {
 public:
  explicit BreakableListener(std::unique_ptr<base::Listener> real,
                             std::vector<base::Error> first = {})
      : s_(new ListenerBreaker(std::move(real), std::move(first))) {}

  std::shared_ptr<ListenerBreaker> Breaker() const { return s_; }

  base::Result<int> Accept() override {
    {
      std::lock_guard lock(s_->mu_);
      if (s_->next_ < s_->first_.size()) return std::unexpected(s_->first_[s_->next_++]);
    }
    auto fd = s_->real_->Accept();
    std::lock_guard lock(s_->mu_);
    if (s_->broken_) {
      if (fd) base::UniqueFD drop(*fd);
      return std::unexpected(s_->broken_);
    }
    return fd;
  }
  void Close() override { s_->real_->Close(); }
  std::string Addr() const override { return s_->real_->Addr(); }

 private:
  std::shared_ptr<ListenerBreaker> s_;
};

}  // namespace zarkel::testing

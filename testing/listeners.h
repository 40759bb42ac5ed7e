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

// A real listener whose first accepts fail with the given errors, and
// which breaks on the test's word: from Break on every Accept (the one
// blocked now too) fails with the given error, as when the socket is shut
// down or closed under its user.
class BreakableListener final : public base::Listener {
 public:
  explicit BreakableListener(std::unique_ptr<base::Listener> real,
                             std::vector<base::Error> first = {})
      : real_(std::move(real)), first_(std::move(first)) {}

  base::Result<int> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (next_ < first_.size()) return std::unexpected(first_[next_++]);
    }
    auto fd = real_->Accept();
    std::lock_guard lock(mu_);
    if (broken_) {
      if (fd) base::UniqueFD drop(*fd);
      return std::unexpected(broken_);
    }
    return fd;
  }
  void Close() override { real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }

  // Makes Accept fail with err from now on.
  void Break(base::Error err) {
    {
      std::lock_guard lock(mu_);
      broken_ = std::move(err);
    }
    real_->Close();
  }

 private:
  std::unique_ptr<base::Listener> real_;
  std::mutex mu_;
  std::vector<base::Error> first_;
  size_t next_ = 0;
  base::Error broken_;
};

}  // namespace zarkel::testing

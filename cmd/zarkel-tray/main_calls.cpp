/*
 * Lets a thread run a function on the main thread and wait for it without hanging when the loop
 * ends. A call sits in waiting_ until it starts or End gives it up, and mu_ decides which comes
 * first.
 */
#include "cmd/zarkel-tray/main_calls.h"

namespace zarkel::tray {

MainCalls::MainCalls(std::function<void(std::function<void()>)> post)
    : main_(std::this_thread::get_id()), post_(std::move(post)) {}

bool MainCalls::Run(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == main_) {
    fn();
    return true;
  }
  auto c = std::make_shared<call>();
  {
    std::lock_guard lock(mu_);
    if (over_) return false;
    waiting_.insert(c);
  }
  // fn is only used while this caller waits: a call given up never starts.
  post_([this, c, &fn] {
    {
      std::lock_guard lock(mu_);
      // End gave this call up and its caller may have returned, so fn may no longer exist.
      if (c->done) return;
      waiting_.erase(c);
    }
    fn();
    {
      std::lock_guard lock(mu_);
      c->ran = c->done = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return c->done; });
  return c->ran;
}

void MainCalls::End() {
  {
    std::lock_guard lock(mu_);
    over_ = true;
    for (const auto& c : waiting_) c->done = true;
    waiting_.clear();
  }
  cv_.notify_all();
}

}  // namespace zarkel::tray

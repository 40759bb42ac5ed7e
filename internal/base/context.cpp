#include "internal/base/context.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zarkel::base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

// The background context has no State: it never ends and holds no hooks.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<MonoTime> deadline;
  // Hooks not yet run, in registration order.
  std::deque<std::pair<uint64_t, std::function<void()>>> hooks;
  uint64_t next_id = 1;
  // The hook being run by the cancelling thread.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the parent alive and cancels this context when the parent ends.
  CancelHook parent_hook;
  // Its place in the watcher's queue while it waits there (both guarded by
  // the watcher's lock).
  bool watched = false;
  std::multimap<MonoTime, std::weak_ptr<State>>::iterator watch_at;
  // Takes an ended context out of the watcher's queue.
  static void ForgetDeadline(State* s);

  void Cancel(const Error& cause) {
    bool timed;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      timed = deadline.has_value();
    }
    // Ended before its deadline: nothing to watch for any more, and the
    // queue does not keep its memory until then.
    if (timed) ForgetDeadline(this);
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (hooks.empty()) break;
        running_id = hooks.front().first;
        running_thread = std::this_thread::get_id();
        fn = std::move(hooks.front().second);
        hooks.pop_front();
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  void Release(uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      if (it->first == id) {
        hooks.erase(it);
        return;
      }
    }
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }

  // The current error, ending the context first when its deadline passed.
  Error CurrentErr() {
    {
      std::lock_guard lock(mu);
      if (err || !deadline || std::chrono::steady_clock::now() < *deadline) return err;
    }
    Cancel(ErrDeadlineExceeded);
    std::lock_guard lock(mu);
    return err;
  }
};

// Ends contexts whose deadline passes, so that their hooks run on time even
// when nobody asks Err(). One thread for the whole process, started on the
// first deadline. Never destroyed: threads the process leaves running while
// it exits (a server's connection threads) still make and end contexts.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* watcher = new DeadlineWatcher;
    return *watcher;
  }

  void Add(MonoTime when, const std::shared_ptr<Context::State>& s) {
    bool sooner;
    {
      std::lock_guard lock(mu_);
      s->watch_at = queue_.emplace(when, s);
      s->watched = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      // The thread is woken only when it would otherwise sleep past this
      // deadline: most deadlines come after those already waiting.
      sooner = when < wake_at_;
      if (sooner) wake_at_ = when;
    }
    if (sooner) cv_.notify_one();
  }

  void Forget(Context::State* s) {
    std::lock_guard lock(mu_);
    if (!s->watched) return;
    queue_.erase(s->watch_at);
    s->watched = false;
  }

  // Contexts in the queue (for tests).
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = MonoTime::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A copy: the entry may be forgotten while the thread waits.
        wake_at_ = first->first;
        cv_.wait_until(lock, MonoTime(wake_at_));
        continue;
      }
      auto s = first->second.lock();
      queue_.erase(first);
      if (!s) continue;
      s->watched = false;
      lock.unlock();
      s->Cancel(ErrDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::weak_ptr<Context::State>> queue_;
  // When the thread wakes next by itself (max: only when woken).
  MonoTime wake_at_ = MonoTime::min();
  std::thread thread_;
};

void Context::State::ForgetDeadline(State* s) { DeadlineWatcher::Get().Forget(s); }

size_t DeadlinesWaiting() { return DeadlineWatcher::Get().Waiting(); }

Context::Context() = default;

Error Context::Err() const { return s_ ? s_->CurrentErr() : Error(); }

std::optional<MonoTime> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return {};
  if (!s_->CurrentErr()) {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->hooks.emplace_back(id, std::move(fn));
      return CancelHook(s_, id);
    }
  }
  fn();
  return {};
}

bool Context::Wait(std::optional<Duration> timeout) const {
  if (!s_) {
    if (!timeout) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(*timeout);
    return false;
  }
  if (s_->CurrentErr()) return true;
  std::unique_lock lock(s_->mu);
  auto until = std::chrono::steady_clock::time_point::max();
  if (timeout) until = std::chrono::steady_clock::now() + *timeout;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lock, until, [&] { return static_cast<bool>(s_->err); });
  lock.unlock();
  return static_cast<bool>(s_->CurrentErr());
}

void CancelFunc::Cancel(const Error& cause) const {
  if (auto s = s_.lock()) s->Cancel(cause);
}

CancelHook::CancelHook(CancelHook&& other) noexcept
    : s_(std::move(other.s_)), id_(std::exchange(other.id_, 0)) {}

CancelHook& CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    Release();
    s_ = std::move(other.s_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelHook::Release() {
  if (s_) s_->Release(id_);
  s_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.s_) {
    s->deadline = parent.Deadline();
    std::weak_ptr<Context::State> weak = s;
    Context::State* p = parent.s_.get();
    s->parent_hook = parent.OnCancel([weak, p] {
      Error cause;
      {
        std::lock_guard lock(p->mu);
        cause = p->err;
      }
      if (auto child = weak.lock()) child->Cancel(cause);
    });
  }
  std::weak_ptr<Context::State> weak = s;
  return {Context(std::move(s)), CancelFunc(std::move(weak))};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.s_->mu);
    if (ctx.s_->deadline && *ctx.s_->deadline <= deadline) return {ctx, cancel};
    ctx.s_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    ctx.s_->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineWatcher::Get().Add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::optional<Duration> TimeLeft(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  auto left = *deadline - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

}  // namespace zarkel::base

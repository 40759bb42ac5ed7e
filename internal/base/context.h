// Cancellation and deadlines for every loop and blocking call.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; after that Err() reports why. Blocking code registers a hook
// with OnCancel to be woken (shut a socket down, kill a child process).
//
//   auto [ctx, cancel] = WithTimeout(parent, 30s);
//   auto hook = ctx.OnCancel([&] { ::shutdown(fd, SHUT_RDWR); });
//
// Deadlines run on the real monotonic clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace zarkel::base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// Err() of a cancelled context: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

class CancelHook;

class Context {
 public:
  // The root context; it never ends. A default Context is the same.
  Context();
  static Context Background() { return Context(); }

  // No error while the context lives; afterwards ErrCanceled,
  // ErrDeadlineExceeded or the cause given to the cancel function.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The deadline, if this context or an ancestor has one.
  std::optional<MonoTime> Deadline() const;

  // Runs fn once when the context ends, on the thread that ends it; at once
  // on this thread when it has already ended. Err() reports the end as soon
  // as it happens, possibly while the hooks are still running. fn must be quick and must not
  // destroy its own hook. Destroying the returned hook unregisters fn and,
  // when fn is running on another thread, waits for it to return.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends; with a timeout, at most that long.
  // Returns whether it has ended.
  bool Wait(std::optional<Duration> timeout = std::nullopt) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend class CancelFunc;
  friend class CancelHook;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend class DeadlineWatcher;
  std::shared_ptr<State> s_;
};

// Ends its context (and the contexts made from it). Safe to call many times,
// from any thread, and after the context itself is gone.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { Cancel(ErrCanceled); }
  // Ends the context with a cause of the caller's choosing as its Err().
  void Cancel(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::weak_ptr<Context::State> s) : s_(std::move(s)) {}
  std::weak_ptr<Context::State> s_;
};

// Registration of an OnCancel function; unregisters when destroyed.
class [[nodiscard]] CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& other) noexcept;
  CancelHook& operator=(CancelHook&& other) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Release(); }

  // Unregisters now (waiting for a running hook on another thread).
  void Release();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<Context::State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> s_;
  uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Contexts whose deadline is still being watched for (for tests): those
// not yet ended.
size_t DeadlinesWaiting();

// The time left before ctx's deadline (never negative), or none.
std::optional<Duration> TimeLeft(const Context& ctx);

}  // namespace zarkel::base

// Calls that other threads hand to the desktop's main loop and wait for.
// The desktop's toolkit is used on its main thread only, so a flow's dialog
// or notice runs there; once the loop has ended nothing runs there any more,
// and a call still waiting (or made later) is given up instead of waiting
// for ever.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zarkel::tray {

class MainCalls {
 public:
  // post hands a function to the main loop, which runs it once, or never
  // when the loop ends first. The constructing thread is the main thread.
  explicit MainCalls(std::function<void(std::function<void()>)> post);
  MainCalls(const MainCalls&) = delete;
  MainCalls& operator=(const MainCalls&) = delete;

  // Runs fn on the main thread and waits for it: at once when called there.
  // False when fn did not run because the loop ended first.
  bool Run(const std::function<void()>& fn);

  // The main loop has ended (called on the main thread): the calls waiting
  // for it return false, and so do later ones, at once.
  void End();

 private:
  struct call {
    bool done = false;  // it ran, or was given up
    bool ran = false;
  };

  const std::thread::id main_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;                        // guarded by mu_
  std::set<std::shared_ptr<call>> waiting_;  // guarded by mu_: posted, not started
};

}  // namespace zarkel::tray

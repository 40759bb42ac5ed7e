// Antivirus tests' shared parts: a scripted engine and a fixture that is a
// friend of Daemon, on the daemon test harness (fake clock, test control
// server).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/antivirus/engine.h"
#include "internal/client/daemon_harness_test.h"

namespace zarkel::client {

// An engine whose readings and actions the test scripts and can hold.
class ScriptedEngine final : public antivirus::Engine,
                             public antivirus::Capable,
                             public antivirus::Named {
 public:
  explicit ScriptedEngine(base::Clock& clock) : clock_(clock) {}

  // A protected device with fresh definitions; nothing is due.
  static antivirus::Status Healthy(base::Time now) {
    antivirus::Status s;
    s.Available = true;
    s.Engine = "Test engine";
    s.RealTime = true;
    s.SigVersion = "27850";
    s.SigUpdated = now;
    s.QuickScan = now;
    s.EngineVersion = "1.0";
    s.Can = {"quick", "full", "folder", "remove", "update"};
    return s;
  }

  // The readings from now on: each in turn, the last one again and again.
  void Readings(std::vector<base::Result<antivirus::Status>> readings) {
    std::lock_guard lock(mu_);
    readings_.assign(readings.begin(), readings.end());
  }
  void HoldReadings(bool hold) { set(hold_reads_, hold); }
  void HoldActions(bool hold) { set(hold_actions_, hold); }
  void FailActions(base::Error err) {
    std::lock_guard lock(mu_);
    action_err_ = std::move(err);
  }
  void Offer(std::vector<std::string> can) {
    std::lock_guard lock(mu_);
    can_ = std::move(can);
  }

  // The clock's time at each reading, and the actions asked for, in order.
  std::vector<base::Time> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // Wait (10 s at most, as a bound on a broken test) until n readings /
  // actions have begun.
  bool WaitReads(size_t n) {
    return waitFor([&] { return reads_.size() >= n; });
  }
  bool WaitActions(size_t n) {
    return waitFor([&] { return actions_.size() >= n; });
  }

  base::Result<antivirus::Status> Status(const base::Context& ctx) override {
    base::CancelHook hook = ctx.OnCancel([this] { poke(); });
    std::unique_lock lock(mu_);
    reads_.push_back(clock_.Now());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_reads_ || ctx.Done(); });
    if (auto err = ctx.Err()) return std::unexpected(err);
    base::Result<antivirus::Status> r = readings_.empty()
                                            ? base::Result<antivirus::Status>(Healthy(clock_.Now()))
                                            : readings_.front();
    if (readings_.size() > 1) readings_.pop_front();
    return r;
  }
  base::Error Scan(const base::Context& ctx, std::string_view kind, const std::string&) override {
    return act(ctx, kind);
  }
  base::Error Update(const base::Context& ctx) override { return act(ctx, "update"); }
  base::Error RemoveThreats(const base::Context& ctx) override { return act(ctx, "remove"); }
  base::Error EnableRealTime(const base::Context& ctx) override { return act(ctx, "realtime"); }
  std::vector<std::string> Can() override {
    std::lock_guard lock(mu_);
    return can_;
  }
  std::string Name() override { return "Test engine"; }

 private:
  base::Error act(const base::Context& ctx, std::string_view kind) {
    base::CancelHook hook = ctx.OnCancel([this] { poke(); });
    std::unique_lock lock(mu_);
    actions_.emplace_back(kind);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_actions_ || ctx.Done(); });
    if (auto err = ctx.Err()) return err;
    return action_err_;
  }
  void set(bool& flag, bool value) {
    std::lock_guard lock(mu_);
    flag = value;
    cv_.notify_all();
  }
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<antivirus::Status>> readings_;
  bool hold_reads_ = false;
  bool hold_actions_ = false;
  base::Error action_err_;
  std::vector<std::string> can_ = {"quick", "full", "folder", "remove", "update"};
  std::vector<base::Time> reads_;
  std::vector<std::string> actions_;
};

// Friend of Daemon: reaches the antivirus state and steps.
class AVTest : public DaemonTest {
 protected:
  // A daemon holding an identity (or none) with the engine installed; not
  // started, so the test drives the loop itself.
  Daemon& Idle(std::shared_ptr<antivirus::Engine> engine, bool signed_in = true,
               std::string_view dir = "av") {
    std::optional<State> st;
    if (signed_in) {
      st.emplace();
      st->ServerURL = fc_.URL();
      st->NodeToken = "token";
    }
    daemons_.push_back(std::make_unique<Daemon>(std::move(st), Cfg(dir)));
    Daemon& d = *daemons_.back();
    Use(d, std::move(engine));
    return d;
  }

  static void Use(Daemon& d, std::shared_ptr<antivirus::Engine> engine) {
    std::lock_guard lock(d.av_.mu);
    d.av_.engine = std::move(engine);
    d.av_.chosen = true;
  }

  // Calls fn whenever an action of d has ended; WaitDone(n) waits for the
  // n-th end.
  void CountDone(Daemon& d) {
    std::lock_guard lock(d.av_.mu);
    d.av_.action_done = [this] {
      std::lock_guard l(done_mu_);
      done_++;
      done_cv_.notify_all();
    };
  }
  // Waits until n actions have ended; the bound only stops a broken test.
  bool WaitDone(size_t n, base::Duration bound = std::chrono::seconds(10)) {
    std::unique_lock lock(done_mu_);
    return done_cv_.wait_for(lock, bound, [&] { return done_ >= n; });
  }

  static void Check(Daemon& d, const base::Context& ctx, bool care) { d.avCheck(ctx, care); }
  static void Loop(Daemon& d, const base::Context& ctx) { d.avLoop(ctx); }
  static void Care(Daemon& d, base::Time now, const antivirus::Status& s) { d.avCare(now, s); }
  static base::Error Start(Daemon& d, const std::string& kind, const std::string& path) {
    return d.avStart(kind, path, "you");
  }
  static void Command(Daemon& d, std::optional<control::AVCommand> cmd) { d.avCommand(cmd); }
  static auto Heartbeat(Daemon& d) { return d.avHeartbeat(); }
  static std::optional<control::AVReport> Report(Daemon& d) {
    std::lock_guard lock(d.av_.mu);
    return d.av_.report;
  }
  static void SetTries(Daemon& d, std::map<std::string, base::Time, std::less<>> tries) {
    std::lock_guard lock(d.av_.mu);
    d.av_.tries = std::move(tries);
  }
  static void SetLooping(Daemon& d) {
    std::lock_guard lock(d.av_.mu);
    d.av_.looping = true;
  }
  // The running action, else the last one.
  static std::optional<AVAction> Latest(Daemon& d) {
    std::lock_guard lock(d.av_.mu);
    return d.av_.run ? d.av_.run : d.av_.last;
  }

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  size_t done_ = 0;
};

}  // namespace zarkel::client

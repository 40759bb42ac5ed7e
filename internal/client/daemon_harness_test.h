// A daemon under test: the test control server on loopback, a fake clock
// for every wait and stamp, tunnels on in-memory TUN devices and no system
// configuration. Registration and sync tests share it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/client/daemon.h"
#include "internal/tun/memory.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace zarkel::client {

// Friend of Daemon: reaches the held State, the last error and the engine.
class DaemonTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ann@example.com";
  static constexpr std::string_view kPassword = "correct horse";
  static constexpr std::string_view kMap = "POST /api/v1/map";
  static constexpr std::string_view kRegister = "POST /api/v1/register";

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "daemon_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    testing::FakeControlOptions options;
    options.clock = &clock_;
    ASSERT_FALSE(fc_.Start(options));
    fc_.AddAccount(std::string(kEmail), std::string(kPassword));
    fc_.SetRelayAddr("");  // no relay traffic: these tests are about the control server
  }

  void TearDown() override {
    for (auto& open : gates_) open();
    daemons_.clear();
    fc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Dir(std::string_view name) const { return base::JoinPath(root_, name); }

  // A userspace-free tunnel: each TUN device is an in-memory one.
  Config Cfg(std::string_view dir) {
    Config c;
    c.StateDir = Dir(dir);
    c.DefaultServerURL = fc_.URL();
    c.STUNServers = std::vector<std::string>{};
    c.SkipNetcfg = true;
    c.TestLoopback = true;
    c.Clock = &clock_;
    c.TUNFactory = [](std::string_view, int mtu) -> base::Result<engine::SystemTUN> {
      return engine::SystemTUN{std::make_shared<tun::MemoryDevice>("mem0", mtu), "mem0"};
    };
    c.Logf = base::Logf([this](std::string_view line) {
      {
        std::lock_guard lock(log_mu_);
        logs_.emplace_back(line);
      }
      log_cv_.notify_all();
    });
    return c;
  }

  // A device registered with an account, its State saved in Dir(dir).
  State Registered(std::string_view dir, std::string_view email = kEmail) {
    Config c = Cfg(dir);
    c.ServerURL = fc_.URL();
    c.Email = email;
    c.Password = kPassword;
    auto st = client::Login(base::Context(), c);
    EXPECT_TRUE(st) << st.error();
    return st ? *st : State{};
  }

  // A started daemon; destroyed (stopped) before the server.
  Daemon& Started(std::optional<State> st, Config cfg) {
    daemons_.push_back(std::make_unique<Daemon>(std::move(st), std::move(cfg)));
    Daemon& d = *daemons_.back();
    EXPECT_FALSE(d.Start(base::Context()));
    return d;
  }

  static std::string LastError(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.last_error_;
  }
  static std::optional<State> Held(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.st_;
  }
  static std::shared_ptr<engine::Engine> Engine(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.eng_;
  }
  static std::vector<control::Node> Peers(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.peers_;
  }
  static std::pair<std::string, base::Time> Internet(Daemon& d) { return d.internet(); }
  static void SyncError(Daemon& d, const base::Error& err) { d.syncError(err); }
  static void SetError(Daemon& d, const base::Error& err) { d.setError(err); }

  // Public keys of the engine's peers.
  static std::vector<std::string> EnginePeers(Daemon& d) {
    std::vector<std::string> out;
    if (auto eng = Engine(d)) {
      if (auto status = eng->Status()) {
        for (const auto& [key, peer] : *status) out.push_back(key.String());
      }
    }
    return out;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  void ClearLogs() {
    std::lock_guard lock(log_mu_);
    logs_.clear();
  }
  bool Logged(std::string_view part) {
    for (const auto& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (10 s at most, as a bound on a broken test) for a line containing part.
  bool WaitLog(std::string_view part) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : logs_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Queues a poll answer.
  void ScriptPoll(int status, std::string body) {
    testing::Scripted s;
    s.status = status;
    s.body = std::move(body);
    fc_.Script(std::string(kMap), std::move(s));
  }
  // Queues a poll that the server holds until the returned function lets it
  // through (TearDown lets them all through); then it answers with status
  // and body, or as the model does for status 0. While it is held the test
  // looks at the daemon between two polls: polls never overlap, so the one
  // before has been handled.
  base::CancelFunc HoldPoll(int status = 0, std::string body = "") {
    auto [gate, open] = base::WithCancel(base::Context());
    gates_.push_back(open);
    testing::Scripted s;
    s.hold = gate;
    s.status = status;
    s.body = std::move(body);
    s.pass = status == 0;
    fc_.Script(std::string(kMap), std::move(s));
    return open;
  }
  // Wakes the loop for poll number n and waits until it arrived.
  void PollNow(Daemon& d, size_t n) {
    d.wakeSync();
    ASSERT_TRUE(fc_.WaitRequests(kMap, n)) << "poll " << n << " never came";
  }

  // Waits until the server has answered n polls, so that a change of the
  // server's model made next cannot reach an answer already on its way.
  void Answered(size_t n) {
    ASSERT_TRUE(fc_.WaitAnswered(kMap, n)) << "poll " << n << " was never answered";
  }

  // Polls that reached the server, in order.
  std::vector<testing::RecordedRequest> Polls() { return fc_.Requests(kMap); }
  // The fake time of the n-th poll (from 1), after waiting for it.
  base::Time PollAt(size_t n) {
    EXPECT_TRUE(fc_.WaitRequests(kMap, n)) << "poll " << n << " never came";
    auto polls = Polls();
    return polls.size() >= n ? polls[n - 1].at : base::Time();
  }

  base::FakeClock clock_;
  testing::FakeControl fc_;
  std::vector<base::CancelFunc> gates_;
  std::string root_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

}  // namespace zarkel::client

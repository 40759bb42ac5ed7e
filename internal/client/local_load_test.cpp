// The local API under load: 200 clients at once, each with a run of
// status reads and changes, while 50 more connections stall (silent, or in
// the middle of a change's body). Every request gets an answer or a clear
// refusal, and the server's threads and descriptors stay bounded and come
// back down once the clients are gone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "testing/process_counts.h"
#include "internal/client/daemon.h"
#include "internal/client/local_server.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using Counts = zarkel::testing::ProcessCounts;

constexpr int kClients = 200;
constexpr int kStalled = 50;
constexpr int kRequestsEach = 5;
// The server's cap on connections served at once (HTTPServerOptions).
constexpr size_t kServerCap = 256;

int Send(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// One request on a connection of its own; the answer's status, 0 for none.
int Status(const std::string& addr, const std::string& request) {
  auto fd = base::DialTCP(base::Context(), addr);
  if (!fd) return 0;
  base::UniqueFD conn(*fd);
  timeval tv{.tv_sec = 60, .tv_usec = 0};  // only against a hanging server
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (Send(conn.Get(), request) != 0) return 0;
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(conn.Get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(raw.substr(9, 3));
}

std::string Request(const std::string& addr, std::string_view method, std::string_view target,
                    std::string_view body = "") {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method,
                                target, addr);
  if (method == "POST") {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  return out + "\r\n" + std::string(body);
}

TEST(LocalAPILoad, ManyClientsBesideStalledOnes) {
  Config cfg;
  cfg.STUNServers = std::vector<std::string>{};
  cfg.SkipNetcfg = true;
  cfg.DefaultServerURL = "http://127.0.0.1:1";  // nothing listens there
  Daemon d(std::nullopt, cfg);
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  const std::string addr = (*srv)->Addr();

  // What each request may get: its answer, or the refusal of a server at
  // its cap. A change needs someone logged in first.
  const std::vector<std::pair<std::string, std::set<int>>> mix = {
      {Request(addr, "GET", "/status"), {200, 503}},
      {Request(addr, "POST", "/backup/cancel", "{}"), {200, 503}},
      {Request(addr, "GET", "/status"), {200, 503}},
      {Request(addr, "POST", "/backup/run", "{}"), {409, 503}},
      {Request(addr, "POST", "/backup/settings", "{\"enabled\":true}"), {400, 503}},
  };
  // Each kind once first, so that what is set up once and kept (timers'
  // watcher, caches) is in the starting figures.
  for (const auto& [request, allowed] : mix) {
    ASSERT_TRUE(allowed.contains(Status(addr, request))) << request;
  }
  const Counts before;

  // Stalled: half silent, half in the middle of a change's body.
  std::vector<base::UniqueFD> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto fd = base::DialTCP(base::Context(), addr);
    ASSERT_TRUE(fd) << fd.error();
    stalled.emplace_back(*fd);
    if (i % 2 == 1) {
      std::string head = fmt::format(
          "POST /backup/cancel HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
          "Content-Length: 100\r\n\r\n{{\"x\":",
          addr);
      ASSERT_EQ(Send(stalled.back().Get(), head), 0);
    }
  }

  zarkel::testing::PeakCounts sampler;
  std::mutex mu;
  std::map<int, int> statuses;  // status -> how many
  std::vector<std::string> wrong;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRequestsEach; ++i) {
          const auto& [request, allowed] = mix[(c + i) % mix.size()];
          int status = Status(addr, request);
          std::lock_guard lock(mu);
          statuses[status]++;
          if (!allowed.contains(status)) {
            wrong.push_back(fmt::format("{} -> {}", request.substr(0, request.find('\r')), status));
          }
        }
      });
    }
  }
  const Counts peak = sampler.Stop();

  EXPECT_EQ(wrong, std::vector<std::string>{});
  int answered = 0;
  for (auto [status, n] : statuses) answered += n;
  EXPECT_EQ(answered, kClients * kRequestsEach);
  // Per connection up to the cap: a thread that serves it and one more
  // watching its client while a request runs; its socket, the watcher's
  // wake-up pair and a file a request may open. The test's own clients and
  // stalled sockets come on top.
  EXPECT_LE(peak.threads, before.threads + kClients + 2 + 2 * kServerCap);
  EXPECT_LE(peak.fds, before.fds + kClients + kStalled + 4 * kServerCap + 16);

  // The stalled ones give up; the server's threads and descriptors come back
  // down to what it had before the load.
  stalled.clear();
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !settled && std::chrono::steady_clock::now() < until;) {
    Counts now;
    settled = now.threads <= before.threads && now.fds <= before.fds;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  Counts after;
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_EQ(Status(addr, Request(addr, "GET", "/status")), 200);
  (*srv)->Close();
}

}  // namespace
}  // namespace zarkel::client

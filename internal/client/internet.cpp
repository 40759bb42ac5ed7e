// The public address of this device as an echo service on the internet
// sees it: probed when the last answer is old, shown in the status record.
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/base/http.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeRequestTimeout = 8s;
constexpr size_t kProbeBodyLimit = 256;
// The wait before each attempt of a probe.
constexpr std::array<base::Duration, 5> kProbeDelays = {0s, 5s, 10s, 20s, 40s};

// One request to the echo service: the address it answered, canonical.
base::Result<std::string> lookupIP(const base::Context& ctx, const base::HTTPClient& http,
                                   const std::string& url) {
  auto res = http.Do(ctx, {.url = url}, kProbeBodyLimit);
  if (!res) return std::unexpected(res.error());
  auto addr = base::ParseAddr(base::TrimSpace(res->body));
  if (res->status == 200 && addr) {
    base::AddrPort unmapped{*addr, 0};
    return unmapped.Unmap().addr.String();
  }
  return std::unexpected(
      base::Errorf("{} answered {} {}", url, res->status, base::StatusText(res->status)));
}

}  // namespace

std::pair<std::string, base::Time> Daemon::internet() {
  std::lock_guard lock(net_mu_);
  return {internet_ip_, internet_at_};
}

void Daemon::refreshInternetIP(base::Duration delay) {
  if (cfg_.IPEcho.empty()) return;
  if (delay > base::Duration(0) && !clock_->Sleep(ctx_, delay)) return;
  {
    std::lock_guard lock(net_mu_);
    if (internet_busy_) return;
    internet_busy_ = true;
  }
  auto finish = [this](std::optional<std::string> ip) {
    std::lock_guard lock(net_mu_);
    internet_busy_ = false;
    if (!ip) return;
    internet_ip_ = std::move(*ip);
    internet_at_ = clock_->Now();
  };

  base::HTTPClient http({.timeout = kProbeRequestTimeout, .keep_alive = false});
  base::Error last;
  for (base::Duration wait : kProbeDelays) {
    if (wait > base::Duration(0) && !clock_->Sleep(ctx_, wait)) return finish(std::nullopt);
    auto ip = lookupIP(ctx_, http, cfg_.IPEcho);
    if (ip) return finish(std::move(*ip));
    last = ip.error();
    if (ctx_.Done()) return finish(std::nullopt);
  }
  cfg_.logf("internet address: {}", last);
  finish(std::string());
}

}  // namespace zarkel::client

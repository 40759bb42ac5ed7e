// A stand-in for the userspace network in tests of the sharing layer: it
// keeps what is injected, hands the test the handlers and the output.
#pragma once

#include <mutex>
#include <vector>

#include "internal/netstack/netstack.h"

namespace zarkel::engine::testing {

class FakeStack final : public netstack::Stack {
 public:
  explicit FakeStack(netstack::Options opts) : opts(std::move(opts)) {}

  void Inject(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu);
    injected.emplace_back(packet.begin(), packet.end());
  }
  void SetOutput(std::function<void(std::span<const uint8_t>)> out) override {
    output = std::move(out);
  }
  base::Result<std::unique_ptr<base::Listener>> ListenTCP(std::string_view) override {
    return std::unexpected(base::NewError("fake stack: no listeners"));
  }
  base::Result<base::UniqueFD> DialTCP(const base::Context&, std::string_view,
                                       netstack::SourcePort) override {
    return std::unexpected(base::NewError("fake stack: no dials"));
  }
  void Close() override {
    std::lock_guard lock(mu);
    closes++;
  }

  std::vector<std::vector<uint8_t>> Injected() {
    std::lock_guard lock(mu);
    return injected;
  }

  netstack::Options opts;
  std::function<void(std::span<const uint8_t>)> output;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> injected;
  int closes = 0;
};

}  // namespace zarkel::engine::testing

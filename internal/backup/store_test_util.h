// A store server on loopback for tests, with devices imitated by client
// sockets bound to 127.0.0.<id>. 127.0.0.99 is no device of the network.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/backup/store_server.h"
#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/http.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"

namespace zarkel::backup::testing {

inline constexpr int kStranger = 99;

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zkl-backup-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// The service's way of telling devices apart, by the remote address.
inline Caller LoopbackDevice(const base::ServerRequest& req, uint32_t id) {
  auto hp = base::SplitHostPort(req.remote_addr);
  if (!hp || !hp->first.starts_with("127.0.0.")) return {};
  uint32_t device = static_cast<uint32_t>(std::stoul(hp->first.substr(8)));
  if (device == kStranger) return {};
  return Caller{.Name = "dev " + std::to_string(device), .Allowed = id == 0 || id == device};
}

// A TCP connection to address leaving from the local address from.
inline base::Result<int> DialFrom(const base::Context&, const std::string& from,
                           const std::string& address) {
  auto to = base::SplitHostPort(address);
  if (!to) return std::unexpected(to.error());
  base::UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &sin.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    return std::unexpected(base::Errno("bind", from, errno));
  }
  ::inet_pton(AF_INET, to->first.c_str(), &sin.sin_addr);
  sin.sin_port = htons(to->second);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    return std::unexpected(base::Errno("connect", address, errno));
  }
  return fd.Release();
}

class StoreServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(root_.path(), LoopbackDevice, clock_);
    http_ = std::make_unique<base::HTTPServer>(server_->Handler());
    auto listener = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_FALSE(http_->Start(std::move(*listener)));
    base_ = "http://" + http_->Addr();
  }
  void TearDown() override { http_->Shutdown(base::Duration::zero()); }

  // The HTTP client of device n (its connections leave from 127.0.0.n).
  const base::HTTPClient& From(int n, base::Duration timeout = std::chrono::seconds(20)) {
    auto key = std::make_pair(n, timeout.count());
    auto& c = clients_[key];
    if (!c) {
      c = std::make_unique<base::HTTPClient>(base::HTTPClientOptions{
          .timeout = timeout, .local_address = "127.0.0." + std::to_string(n)});
    }
    return *c;
  }

  TempDir root_;
  base::FakeClock clock_{base::Time::Now()};
  std::unique_ptr<Server> server_;
  std::unique_ptr<base::HTTPServer> http_;
  std::string base_;
  std::map<std::pair<int, int64_t>, std::unique_ptr<base::HTTPClient>> clients_;
};

}  // namespace zarkel::backup::testing

/*
 * Turns method calls into HTTP requests to the service's local API and the answers into values or
 * errors. The JSON calls go through the header's call template, which encodes the input, hands it
 * to roundTrip and decodes a 2xx body. Reachable and Stacks talk to the HTTP client directly,
 * because they need another timeout or size cap and no JSON decoding.
 */
#include "internal/client/local.h"

#include <chrono>

namespace zarkel::client {
namespace {

constexpr size_t kAnswerCap = 1 << 20;
constexpr size_t kStacksCap = 64 << 20;

// The failure body of every route.
struct errorBody {
  std::string Error;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {

// Lets DecodeInto fill errorBody from the JSON key "error"; it has to be declared before roundTrip
// uses it.
template <>
struct Record<zarkel::client::errorBody> {
  using R = zarkel::client::errorBody;
  static constexpr std::string_view name = "errorBody";
  static constexpr auto fields = std::tuple(F("error", &R::Error));
};

}  // namespace zarkel::base::json

namespace zarkel::client {

Local::Local(std::string addr)
    : Addr(std::move(addr)), http_(base::HTTPClientOptions{.timeout = std::chrono::seconds(45)}) {}

Local NewLocal(std::string_view addr) {
  return Local(addr.empty() ? std::string(kDefaultLocalAPI) : std::string(addr));
}

base::Result<Status> FetchStatus(std::string_view addr) { return NewLocal(addr).GetStatus(); }

// Writes answer only on a 2xx status; on any error the caller's string stays untouched.
base::Error Local::roundTrip(std::string_view method, std::string_view path,
                             const std::string* body, std::string* answer) const {
  base::HTTPRequest req{.method = std::string(method),
                        .url = "http://" + Addr + std::string(path),
                        .headers = {{"Content-Type", "application/json"}}};
  if (body != nullptr) req.body = *body;
  auto res = http_.Do(base::Context::Background(), req, kAnswerCap);
  if (!res) return res.error();
  if (res->status >= 200 && res->status <= 299) {
    *answer = std::move(res->body);
    return {};
  }
  errorBody e;
  // DecodeInto returns an error value, so the negation means it succeeded. A body that does not
  // decode, or has an empty text, falls through: a 500 on /up then reads "local API /up: 500".
  if (!base::json::DecodeInto(res->body, e) && !e.Error.empty()) return base::NewError(e.Error);
  return base::Errorf("local API {}: {}", path, res->status);
}

base::Result<Status> Local::GetStatus() const {
  Status st;
  // The template arguments are spelled out because In cannot be deduced from nullptr.
  if (auto err = call<void, Status>("GET", "/status", nullptr, &st)) return std::unexpected(err);
  return st;
}

base::Result<Status> Local::Login(std::string_view server_url, std::string_view email,
                                  std::string_view password, std::string_view device_name) const {
  LoginRequest req{.ServerURL = std::string(server_url),
                   .Email = std::string(email),
                   .Password = std::string(password),
                   .DeviceName = std::string(device_name)};
  Status st;
  if (auto err = call("POST", "/login", &req, &st)) return std::unexpected(err);
  return st;
}

base::Error Local::Logout() const { return call<void, void>("POST", "/logout", nullptr, nullptr); }
base::Error Local::Up() const { return call<void, void>("POST", "/up", nullptr, nullptr); }
base::Error Local::Down() const { return call<void, void>("POST", "/down", nullptr, nullptr); }
base::Error Local::Stop() const { return call<void, void>("POST", "/stop", nullptr, nullptr); }

base::Error Local::Rename(std::string_view name) const {
  RenameRequest body{.Name = std::string(name)};
  return call<RenameRequest, void>("POST", "/rename", &body, nullptr);
}

bool Local::Reachable() const {
  // A separate client, since http_ would let an unresponsive service hold the caller for up to 45
  // s.
  base::HTTPClient quick(base::HTTPClientOptions{.timeout = std::chrono::seconds(2)});
  auto res = quick.Do(base::Context::Background(), {.url = "http://" + Addr + "/status"}, 0);
  return res && res->status == 200;
}

base::Result<std::string> Local::Stacks() const {
  auto res = http_.Do(base::Context::Background(), {.url = "http://" + Addr + "/debug/stacks"},
                      kStacksCap);
  if (!res) return std::unexpected(res.error());
  // Stricter than roundTrip: any status but 200 is an error, even another 2xx, and an {"error"}
  // text in the body is not read.
  if (res->status != 200)
    return std::unexpected(base::Errorf("local API /debug/stacks: {}", res->status));
  // Without the move the dump, possibly many megabytes, would be copied, as a member of a local is
  // not moved implicitly.
  return std::move(res->body);
}

}  // namespace zarkel::client

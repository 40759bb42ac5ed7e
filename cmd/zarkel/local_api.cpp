// How a command finds out whether a service runs, and the service's logout
// with its warning.
#include "cmd/zarkel/local_api.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/net.h"

namespace zarkel::cli {

const base::Error errNotAnswering = base::NewError("the service is running but not answering");

Presence probeService(const client::Local& local) {
  if (local.Reachable()) return Presence::kAnswering;
  // Something may be listening but slow or refusing: only a refused
  // connection proves that nobody owns the state folder.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto fd = base::DialTCP(ctx, local.Addr);
  cancel();
  if (fd) {
    close(*fd);
    return Presence::kNotAnswering;
  }
  return base::ErrnoOf(fd.error()) == ECONNREFUSED ? Presence::kAbsent : Presence::kNotAnswering;
}

base::Result<std::string> logoutThroughService(const client::Local& local) {
  base::HTTPClient http({.timeout = std::chrono::seconds(45)});
  base::HTTPRequest req{.method = "POST",
                        .url = "http://" + local.Addr + "/logout",
                        .headers = {{"Content-Type", "application/json"}}};
  auto r = http.Do(base::Context::Background(), req, 1 << 20);
  if (!r) return std::unexpected(r.error());
  auto body = base::json::Parse(r->body);
  auto text = [&](const char* key) -> std::string {
    if (!body || !body->is_object()) return "";
    auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  if (r->status >= 200 && r->status < 300) return text("warning");
  if (std::string e = text("error"); !e.empty()) return std::unexpected(base::NewError(e));
  return std::unexpected(base::Errorf("local API /logout: {}", r->status));
}

}  // namespace zarkel::cli

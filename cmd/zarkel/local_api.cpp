// How a command finds out whether a service runs, and the service's logout
// with its warning.
#include "cmd/zarkel/local_api.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace zarkel::cli {

const base::Error errNotAnswering = base::NewError("the service is running but not answering");

namespace {

// The addresses to try for "host:port": the literal itself, or every
// address the system resolver gives for a host name ("localhost" is both
// 127.0.0.1 and ::1). Empty when the name does not resolve.
std::vector<std::string> dialTargets(std::string_view addr) {
  if (base::ParseAddrPort(addr)) return {std::string(addr)};
  auto hp = base::SplitHostPort(addr);
  if (!hp) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    base::AddrPort a = base::FromSockaddr(ss);
    if (!a.IsValid()) continue;
    std::string target = base::JoinHostPort(a.addr.String(), hp->second);
    if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Presence probeService(const client::Local& local) {
  if (local.Reachable()) return Presence::kAnswering;
  // Something may be listening but slow or refusing: only a refused
  // connection on every address of the name proves that nobody owns the
  // state folder. A name that does not resolve proves nothing.
  std::vector<std::string> targets = dialTargets(local.Addr);
  if (targets.empty()) return Presence::kUnknownHost;
  for (const auto& target : targets) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto fd = base::DialTCP(ctx, target);
    cancel();
    if (fd) {
      close(*fd);
      return Presence::kNotAnswering;
    }
    if (base::ErrnoOf(fd.error()) != ECONNREFUSED) return Presence::kNotAnswering;
  }
  return Presence::kAbsent;
}

base::Error unusable(Presence p, const client::Local& local) {
  if (p == Presence::kUnknownHost) {
    return base::Errorf("the local API address {} cannot be looked up", base::Quote(local.Addr));
  }
  return errNotAnswering;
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

// The local API's router and guard, and the helpers every route answers
// with. Shared by the server, the routes of each feature and their tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/client/status.h"

namespace zarkel::client {

// One request on its way through the guard and the router.
class Call {
 public:
  Call(base::ServerRequest& request, base::ServerResponse& response,
       const std::function<bool(int fd)>* admin)
      : req(request), res(response), admin_(admin) {}

  base::ServerRequest& req;
  base::ServerResponse& res;

  // The path segment a "{name}" of the route's pattern matched; empty when
  // the pattern has no such name.
  std::string_view Var(std::string_view name) const;
  // Whether the caller is root or an administrator; asked at most once.
  bool Admin();

 private:
  friend class Mux;
  const std::function<bool(int fd)>* admin_;
  std::optional<bool> is_admin_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// A WebSocket connection handed to a route. Both directions are one byte
// stream: each Write goes out as one binary message, and Read returns the
// payloads of the peer's messages back to back. One reader and one writer
// may work at the same time, on different threads.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Up to buf.size() bytes; 0 once the peer closed the connection cleanly.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  // Sends the close message and ends the connection; blocked Read and
  // Write calls return.
  virtual void Close() = 0;
};

using RouteFunc = std::function<void(Call&)>;
// Runs after the handshake, on the connection's thread; call.req.ctx has
// ended by then, so the route bounds its work with a context of its own.
// The server's Close shuts the connection down without waiting for it.
using WebSocketFunc = std::function<void(Call&, WebSocket&)>;

struct MuxOptions {
  // The address the server listens on ("127.0.0.1:41821"): a WebSocket is
  // accepted only from the pages the server itself serves.
  std::string addr;
  // Whether the process at the other end of the connection fd may change
  // the service (POST routes, WebSockets). Required.
  std::function<bool(int fd)> admin;
};

// Routes by method and path like the Go standard library's ServeMux:
// "GET /status" (also HEAD), "GET /vault/{file}" (one segment), "GET /"
// (every path no longer pattern claims); the most specific pattern wins.
// A path served only under other methods is answered 405 with Allow, no
// match at all 404 "404 page not found". Every request passes the guard
// first (noCORS). Register everything before serving.
class Mux {
 public:
  explicit Mux(MuxOptions options) : options_(std::move(options)) {}

  // A pattern registered twice is a programming error (std::logic_error).
  void Handle(std::string_view pattern, RouteFunc fn);
  // A WebSocket endpoint, only for administrators and only from the
  // service's own origin; fn owns the connection until it returns.
  void HandleWebSocket(std::string_view pattern, WebSocketFunc fn);

  // The guard, then the route: the server's only handler.
  void ServeHTTP(base::ServerRequest& req, base::ServerResponse& res);

  // Runs fn on a thread of its own that the Mux joins when it is destroyed,
  // for work that outlives its request (POST /stop). fn must not destroy
  // the server.
  void Go(std::function<void()> fn);
  ~Mux();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    bool prefix = false;                // the pattern ends in "/"
    RouteFunc fn;
    WebSocketFunc ws;
  };
  void add(std::string_view pattern, RouteFunc fn, WebSocketFunc ws);
  void route(Call& call);
  void upgrade(Call& call, const Route& r);
  bool ownOrigin(std::string_view origin) const;

  MuxOptions options_;
  std::vector<Route> routes_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

// The guard's three tests.
bool loopbackHost(std::string_view host);
bool loopbackOrigin(std::string_view origin);
bool isJSON(std::string_view content_type);

// A plain-text answer (the guard's and the router's refusals): the text and
// a newline.
void writeText(base::ServerResponse& res, int status, std::string_view text);

// The one way a route answers with JSON: Content-Type application/json,
// the value and a newline.
void writeJSON(base::ServerResponse& res, int status, const base::json::Value& value);
template <class T>
void writeJSON(base::ServerResponse& res, int status, const T& value) {
  writeJSON(res, status, base::json::Codec<T>::Encode(value));
}
// {"error": text}.
void writeError(base::ServerResponse& res, int status, std::string_view text);

// The request body's first JSON value, read through a cap of `cap` bytes
// (what follows it is ignored). Fails on an empty body, bad JSON, or a
// body that runs past the cap before the value ends.
base::Result<base::json::Value> readJSON(base::ServerRequest& req, size_t cap);

// readJSON decoded into out (keys without letter case, unknown keys
// ignored). On failure answers 400 {"error": "invalid JSON"} and returns
// false; out may then be partly filled.
template <class T>
bool decodeBody(Call& call, size_t cap, T& out) {
  auto v = readJSON(call.req, cap);
  if (!v || base::json::Codec<T>::Decode(*v, out, "")) {
    writeError(call.res, 400, "invalid JSON");
    return false;
  }
  return true;
}

inline constexpr size_t kBodyCap = 4 << 10;  // every route's unless it says otherwise

class Daemon;
class LocalServer;

// Answers 200 with st, without the remote-desktop PIN unless the caller
// is an administrator: whoever reads the PIN can open this screen.
void writeStatus(Call& call, Status st);

// Registers every route of the daemon on mux: the one place each feature
// adds its routes to (local_routes.cpp).
void daemonRoutes(Mux& mux, Daemon& d);
// GET /exits, POST /exit, POST /via, POST /share (exit_routes.cpp).
void exitRoutes(Mux& mux, Daemon& d);

struct LocalServerOptions {
  // Who may change the service: the caller check with this group when
  // admin is empty (empty group: kDefaultAdminGroup).
  std::string admin_group;
  std::function<bool(int fd)> admin;
  base::Logf logf;  // the HTTP server's own complaints
};

// Listens on addr (a loopback address; "localhost" stands for 127.0.0.1)
// and serves the routes that `routes` registers, behind the guard. A
// non-loopback address or a listen failure is returned and nothing runs.
base::Result<std::unique_ptr<LocalServer>> serveLocalAPI(const std::string& addr,
                                                         const std::function<void(Mux&)>& routes,
                                                         LocalServerOptions options);

}  // namespace zarkel::client

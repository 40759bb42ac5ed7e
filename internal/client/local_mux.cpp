/*
 * Guards and routes the HTTP requests of the local API. ServeHTTP wraps each request in a Call,
 * refuses hosts and origins that are not loopback, then changes that are not JSON or not from an
 * administrator. What passes goes to route, which picks the most specific pattern, stores its
 * wildcard segments in the Call and runs the handler or the WebSocket upgrade. The route table has
 * no lock, so registration must be finished before serving starts; background tasks have a mutex
 * of their own and are joined on destruction.
 */
#include "internal/client/local_mux.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace zarkel::client {

namespace {

// Go's net.SplitHostPort without the port check the guard does not need:
// false when the value has no port or too many colons.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  // For "[::1]:80" the bracket closes at index 4 and host becomes "::1". The colon must follow the
  // bracket directly, so "[::1]" alone counts as having no port.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, end - 1);
    return hostport.find_first_of("[]", end + 1) == std::string_view::npos;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  // A colon left in the host means a bare IPv6 address, which cannot be told apart from host and
  // port. By then host has already been overwritten.
  return host.find(':') == std::string_view::npos && host.find_first_of("[]") == host.npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of v. An empty result means there was
// none, and v is unchanged.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) n++;
  auto token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

std::string_view trimLeft(std::string_view v) {
  while (!v.empty() && base::IsSpace(v.front())) v.remove_prefix(1);
  return v;
}

// A parameter value: a token or a quoted string; false when it is neither.
bool consumeValue(std::string_view& v) {
  if (v.empty()) return false;
  if (v[0] != '"') return !consumeToken(v).empty();
  for (size_t i = 1; i < v.size(); i++) {
    if (v[i] == '\\') {
      // Steps over the escaped character, so that \" does not end the string. Only the shape is
      // checked; nothing is unescaped.
      i++;
    } else if (v[i] == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Used when the options carry no admin function, so that every change is refused. It lives at
// namespace scope because a Call keeps only a pointer to it.
const std::function<bool(int)> kNobodyIsAdmin = [](int) { return false; };

}  // namespace

// The view points into vars_ and is good only as long as the Call lives.
std::string_view Call::Var(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string_view() : std::string_view(it->second);
}

// A null pointer or an empty function yields false, as the && chain stops before the call. The
// answer is kept in is_admin_ for later questions.
bool Call::Admin() {
  if (!is_admin_) is_admin_ = admin_ != nullptr && *admin_ && (*admin_)(req.fd);
  return *is_admin_;
}

bool loopbackHost(std::string_view h) {
  std::string_view host = h;
  // A failed split may leave a fragment in host: "::1" leaves ":". The whole input is therefore
  // put back.
  if (!splitHostPort(h, host)) host = h;
  // Brackets are still there when the split failed for want of a port, as in "[::1]".
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (base::EqualFold(host, "localhost")) return true;
  // An IPv6 zone ("::1%lo0") is allowed; IPv4 takes none.
  if (size_t zone = host.find('%');
      zone != std::string_view::npos && host.find(':') != std::string_view::npos) {
    if (zone + 1 == host.size()) return false;
    host = host.substr(0, zone);
  }
  auto addr = base::ParseAddr(host);
  return addr && base::AddrPort{*addr, 0}.Unmap().addr.IsLoopback();
}

bool loopbackOrigin(std::string_view o) {
  // Programs other than browsers usually send no Origin, so an empty one passes.
  if (o.empty()) return true;
  for (char c : o) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = o.find(':');
  // Only plain http passes. The opaque origin "null" has no colon and ends here too.
  if (colon == std::string_view::npos || colon == 0 ||
      !base::EqualFold(o.substr(0, colon), "http")) {
    return false;
  }
  std::string_view rest = o.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 < rest.size()) return false;  // a non-empty query
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return false;  // no host at all
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;
  // The port, when given, is digits (or nothing after the colon).
  size_t port_colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // The last colon starts a port only when it comes after the bracket. In "[::1]" it sits at index
  // 2, before the bracket at 4, so no port is checked.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    auto port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  if (authority.starts_with('[') && bracket == std::string_view::npos) return false;
  return loopbackHost(authority);
}

bool isJSON(std::string_view ct) {
  // The media type: token "/" token, nothing but blanks before ";".
  std::string_view v = trimLeft(ct);
  auto main = consumeToken(v);
  if (main.empty() || v.empty() || v[0] != '/') return false;
  v.remove_prefix(1);
  auto sub = consumeToken(v);
  if (sub.empty()) return false;
  std::string_view tail = v;
  size_t semi = tail.find(';');
  if (!base::TrimSpace(tail.substr(0, semi)).empty()) return false;
  if (!base::EqualFold(main, "application") || !base::EqualFold(sub, "json")) return false;
  // Parameters: ; name = value, where value is a token or a quoted string.
  v = semi == std::string_view::npos ? std::string_view() : tail.substr(semi);
  std::vector<std::string> names;
  for (;;) {
    v = trimLeft(v);
    if (v.empty()) return true;
    if (base::TrimSpace(v) == ";") return true;  // a trailing semicolon is no error
    if (v[0] != ';') return false;
    v = trimLeft(v.substr(1));
    auto name = consumeToken(v);
    v = trimLeft(v);
    if (name.empty() || v.empty() || v[0] != '=') return false;
    v = trimLeft(v.substr(1));
    if (!consumeValue(v)) return false;
    // Names are compared without letter case: "charset=a; Charset=b" is a duplicate and fails the
    // whole header.
    std::string lower = base::ToLower(name);
    if (std::find(names.begin(), names.end(), lower) != names.end()) return false;
    names.push_back(std::move(lower));
  }
}

void writeText(base::ServerResponse& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type from the text.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

void writeJSON(base::ServerResponse& res, int status, const base::json::Value& value) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = base::json::Dump(value) + "\n";
}

void writeError(base::ServerResponse& res, int status, std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v["error"] = std::string(text);
  writeJSON(res, status, v);
}

base::Result<base::json::Value> readJSON(base::ServerRequest& req, size_t cap) {
  // Returned by the sink to stop reading at the cap. It is told apart from real read errors below,
  // so a body cut there is still parsed.
  static const base::Error kFull = base::NewError("client: body cap reached");
  std::string body;
  auto err = req.ReadBodyTo(std::numeric_limits<size_t>::max(), [&](std::string_view part) {
    // Takes only what still fits: with a cap of 4096 and 4000 bytes held, a part of 200 adds 96
    // and ends the read.
    body.append(part.substr(0, cap - body.size()));
    return body.size() >= cap ? kFull : base::Error();
  });
  if (err && !base::Is(err, kFull)) return std::unexpected(err);
  // A body that is one value is read as every JSON text of the system is
  // (half a surrogate pair becomes U+FFFD); otherwise its first value is,
  // and nothing after it is looked at.
  if (auto whole = base::json::Parse(body)) return whole;
  // Reached when the body is not one single value, as with {"a":1} followed by other text. Invalid
  // UTF-8 is replaced before the stream is parsed.
  if (!base::ValidUTF8(body)) body = base::ToValidUTF8(body);
  std::istringstream in(body);
  base::json::Value v;
  try {
    in >> v;
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("client: decoding body: {}", e.what()));
  }
  return v;
}

// The list is taken out under the lock and joined without it, so the mutex is not held while tasks
// finish. Joining here, before the members are destroyed, lets running tasks still use them.
Mux::~Mux() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

// A finished thread stays in tasks_ until the destructor joins it.
void Mux::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

// Leaves ws empty, which is how route tells a plain handler from a WebSocket endpoint.
void Mux::Handle(std::string_view pattern, RouteFunc fn) { add(pattern, std::move(fn), nullptr); }

void Mux::HandleWebSocket(std::string_view pattern, WebSocketFunc fn) {
  add(pattern, nullptr, std::move(fn));
}

// Splits a pattern once, at registration. "GET /vault/{file}" becomes method GET with the segments
// "vault" and "{file}"; "GET /" becomes a prefix with no segments, which fits every path.
void Mux::add(std::string_view pattern, RouteFunc fn, WebSocketFunc ws) {
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos || !pattern.substr(space + 1).starts_with('/')) {
    throw std::logic_error("client: bad route pattern " + std::string(pattern));
  }
  Route r;
  r.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 2);
  r.prefix = path.empty() || path.ends_with('/');
  if (r.prefix && !path.empty()) path.remove_suffix(1);
  while (!path.empty()) {
    size_t slash = path.find('/');
    r.segments.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  for (const auto& other : routes_) {
    if (other.method == r.method && other.segments == r.segments && other.prefix == r.prefix) {
      throw std::logic_error("client: route pattern registered twice: " + std::string(pattern));
    }
  }
  r.fn = std::move(fn);
  r.ws = std::move(ws);
  routes_.push_back(std::move(r));
}

void Mux::ServeHTTP(base::ServerRequest& req, base::ServerResponse& res) {
  Call call(req, res, options_.admin ? &options_.admin : &kNobodyIsAdmin);
  // noCORS: refuse what a web page could send, then what is not JSON.
  if (!loopbackHost(req.Header("Host")) || !loopbackOrigin(req.Header("Origin"))) {
    return writeText(res, 403, "forbidden");
  }
  const bool reads = req.method == "GET" || req.method == "HEAD";
  // A web page cannot send application/json to another origin without a preflight request, so this
  // test also turns away plain form posts.
  if (!reads && !isJSON(req.Header("Content-Type"))) {
    return writeText(res, 415, "requests must be JSON");
  }
  // The service runs as root: only administrators may change it.
  if (!reads && !call.Admin()) return writeText(res, 403, "forbidden");
  route(call);
}

void Mux::route(Call& call) {
  const auto& req = call.req;
  std::vector<std::string_view> parts;
  std::string_view path = req.path.empty() ? "/" : std::string_view(req.path).substr(1);
  bool trailing = path.empty() || path.ends_with('/');
  // A trailing slash leaves an empty last segment: "/status/" is not
  // "/status", it only matches patterns that end in a slash.
  while (!path.empty()) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
    if (path.empty()) parts.emplace_back();
  }
  // Specificity: an exact pattern beats one with wildcards, which beats a
  // prefix; then more literal segments, then more segments.
  using Rank = std::tuple<int, size_t, size_t>;
  const Route* best = nullptr;
  Rank best_rank{};
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    // A prefix needs something after its own segments, if only the trailing slash: "/files/" takes
    // "/files/" and "/files/a" but not "/files". Other patterns need exactly as many segments as
    // the path.
    if (r.prefix ? parts.size() < r.segments.size() ||
                       (parts.size() == r.segments.size() && !r.segments.empty() && !trailing)
                 : parts.size() != r.segments.size()) {
      continue;
    }
    bool match = true;
    size_t literal = 0;
    for (size_t i = 0; i < r.segments.size() && match; i++) {
      const auto& seg = r.segments[i];
      // A wildcard takes one non-empty segment, so "/vault/" does not match "/vault/{file}". A
      // bare "{}" is too short and counts as literal text.
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        match = !parts[i].empty();
      } else {
        match = parts[i] == seg;
        literal++;
      }
    }
    if (!match) continue;
    bool method_ok = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!method_ok) {
      // The path fits but the method does not. It is remembered for the Allow header, in case no
      // other route takes the request.
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    bool wild = literal < r.segments.size();
    // Tuples compare from left to right. For "/vault/a", the pattern "/vault/a" ranks (2,2,2),
    // "/vault/{file}" (1,1,2), "/vault/" (0,1,1) and "/" (0,0,0).
    Rank rank{r.prefix ? 0 : wild ? 1 : 2, literal, r.segments.size()};
    // Strictly greater, so of two equal ranks the one registered first stays.
    if (!best || rank > best_rank) {
      best = &r;
      best_rank = rank;
    }
  }
  if (!best) {
    if (allowed.empty()) return writeText(call.res, 404, "404 page not found");
    // Several patterns may have added the same method, and unique only drops neighbours, so
    // sorting comes first.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    call.res.SetHeader("Allow", allow);
    return writeText(call.res, 405, "Method Not Allowed");
  }
  for (size_t i = 0; i < best->segments.size(); i++) {
    const auto& seg = best->segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      // Stored under the name without braces: "{file}" is read back with Var("file").
      call.vars_[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    }
  }
  if (best->ws) return upgrade(call, *best);
  best->fn(call);
}

bool Mux::ownOrigin(std::string_view origin) const {
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (base::EqualFold(origin, "http://" + options_.addr)) return true;
  auto hp = base::SplitHostPort(options_.addr);
  return hp &&
         base::EqualFold(origin, base::JoinHostPort("localhost", hp->second).insert(0, "http://"));
}

}  // namespace zarkel::client

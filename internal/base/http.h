// The HTTP client every part of the system uses (control server, downloads,
// the local API client, the backup store client).
//
// One request at a time per call, on libcurl: http and https only, the
// system trust store (or a CA file), redirects followed (at most 10) with
// the Authorization header dropped when a redirect leaves the host,
// proxies from the environment, a whole-request time-out, a limit on
// waiting for an answer, cancellation through the Context, and connections
// kept for later requests (also those made by a dial function).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zarkel::base {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// Header lookup without regard to letter case; empty when absent.
std::string_view FindHeader(const std::vector<HTTPHeader>& headers, std::string_view name);

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HTTPHeader> headers;
  // Absent: no body at all (POST, PUT and PATCH still say "Content-Length:
  // 0"). Present (even empty): sent with a length.
  std::optional<std::string> body;
  // When set, sent in place of body without a copy: the bytes must stay as
  // they are until the call returns.
  std::optional<std::string_view> body_view;
};

struct HTTPResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;  // of the final answer after redirects
  std::string body;
  bool truncated = false;  // the body was cut at the caller's limit

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct HTTPClientOptions {
  // Time-out of a whole request: connection, redirects and reading the
  // answer. Zero means none (the context still applies).
  Duration timeout{0};
  // PEM file of trusted authorities in place of the system store.
  std::string ca_file;
  // Reuse of connections between requests.
  bool keep_alive = true;
  std::string user_agent;
  // The local IP address connections leave from; empty: the system's choice.
  std::string local_address;
  // The network interface connections are bound to (its routes alone
  // apply); empty: any. Ignored when local_address is set.
  std::string interface;
  // Makes each connection in place of the system's TCP connect: given the
  // request's context and the "ip:port" the URL names, a connected
  // descriptor that the client then owns (and may keep for later requests,
  // beyond that context). Empty: a plain TCP connect. local_address and
  // interface do not apply to dialed connections.
  std::function<Result<int>(const Context& ctx, const std::string& address)> dial;
  // Time allowed for making a connection (not one made by dial). Zero:
  // curl's own limit (5 minutes).
  Duration connect_timeout{0};
  // Longest wait for the answer's headers once the last byte of the request
  // went out, and longest pause in the middle of sending a request or
  // reading an answer; past it the request fails with a time-out (wrapping
  // ErrDeadlineExceeded). Zero: no limit.
  Duration header_timeout{0};
  // A kept connection idle for longer is closed instead of reused. Zero:
  // two minutes.
  Duration idle_timeout{0};
  // Kept connections not in use, at most; every further one is closed when
  // its request ends. Requests running at once each have their own.
  size_t max_idle = 8;
};

class HTTPClient {
 public:
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

  explicit HTTPClient(HTTPClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the answer. Keeps at most body_limit bytes
  // of the body: the rest is not read, and that is not an error (the
  // response says truncated). Any HTTP status is a response, not an error.
  // Errors: transport failures, phrased as `Post "URL": <what failed>`;
  // a time-out wraps ErrDeadlineExceeded, a cancelled context its Err(); a
  // refused connection carries ECONNREFUSED (ErrnoOf).
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req,
                          size_t body_limit = kNoLimit) const;

  // Like Do, but hands the body to sink piece by piece instead of keeping
  // it; an error from sink ends the transfer with that error. The returned
  // response has an empty body.
  Result<HTTPResponse> Stream(const Context& ctx, const HTTPRequest& req,
                              const std::function<Error(std::string_view)>& sink) const;
  // Like Stream, with the answer's status and headers (no body) beside each
  // piece, so that the sink can choose where the body goes before the
  // first byte of it.
  Result<HTTPResponse> StreamWithHead(
      const Context& ctx, const HTTPRequest& req,
      const std::function<Error(const HTTPResponse& head, std::string_view)>& sink) const;

  const HTTPClientOptions& Options() const { return options_; }

 private:
  struct Shared;
  HTTPClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The standard reason phrase of a status code ("Service Unavailable" for
// 503); empty for a code without one.
std::string_view StatusText(int code);

}  // namespace zarkel::base

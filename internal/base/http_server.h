// The HTTP/1.1 server of the local API, the backup store and the test
// servers: one thread per connection up to a cap, keep-alive, a time limit on
// reading each request's header, bodies read on the handler's demand with its
// own limit, idle limits on body reads and answer writes, optional TLS, a
// graceful shutdown with a deadline, and word of a listener that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/http.h"
#include "internal/base/log.h"
#include "internal/base/net.h"

namespace zarkel::base {

// ReadBody past its limit: "http: request body too large".
extern const Error ErrBodyTooLarge;

class ServerRequest {
 public:
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", without it
  std::vector<HTTPHeader> headers;
  std::string remote_addr;  // "127.0.0.1:54321"
  int fd = -1;  // the connection's socket, to identify the peer; do not read or write it
  // Ends when the server shuts down.
  Context ctx;

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }

  // The body, at most limit bytes; a longer one fails with ErrBodyTooLarge
  // and the connection is closed after the answer. Reading twice gives the
  // same body.
  Result<std::string> ReadBody(size_t limit);

  // The body handed to sink part by part, for bodies too large to keep:
  // at most limit bytes in all (ErrBodyTooLarge past it, as ReadBody). An
  // error from sink ends the reading with that error; after any error the
  // connection is closed after the answer. Once the body has been
  // streamed, a further read of either kind fails.
  Error ReadBodyTo(size_t limit, const std::function<Error(std::string_view)>& sink);

  struct Impl;
  Impl* impl = nullptr;  // the connection's reader; set by the server
};

struct ServerResponse {
  int status = 200;
  std::vector<HTTPHeader> headers;
  std::string body;
  // Close the connection after this answer.
  bool close = false;
  // Drop the connection without answering (the client sees a reset).
  bool reset = false;
  // When open: the body is body_file_size bytes of this file from its
  // current offset, sent as they are read (body is ignored). A file that
  // ends early cuts the connection.
  UniqueFD body_file;
  uint64_t body_file_size = 0;
  // When set, no answer is written: the connection's thread runs it after
  // the handler with the socket, the bytes already read past the request's
  // header and a context that ends with the server. The server keeps the
  // socket (closed after take_over returns) and shuts it down when
  // Shutdown begins, without waiting for the grace period. A request whose
  // body was not read to its end is not handed over (the connection
  // closes).
  std::function<void(int fd, std::string_view buffered, const Context& ctx)> take_over;

  void SetHeader(std::string name, std::string value);
};

using HTTPHandler = std::function<void(ServerRequest&, ServerResponse&)>;

struct HTTPServerOptions {
  // Time allowed for a request's header, counted from the end of the
  // previous answer on a kept-alive connection. Zero: no limit.
  Duration header_timeout = std::chrono::seconds(5);
  size_t max_header_bytes = 1 << 20;
  // Longest wait for the next part of a request body, and for the client to
  // take the next part of an answer: a slow but steady transfer goes on, a
  // stalled one ends its connection (a stalled answer with a reset). Zero:
  // no limit.
  Duration body_read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  // Connections served at once; over it a new one is answered 503 (closed
  // unanswered under TLS) by the accepting thread. Zero: no limit.
  size_t max_connections = 256;
  // PEM certificate chain and key for TLS; both empty for plain HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // End a request's ctx when its client closes (or half-closes) the
  // connection while the handler runs. Costs a watcher thread per request.
  bool cancel_on_disconnect = false;
  Logf logf;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPHandler handler, HTTPServerOptions options = {});
  // Shuts down with no grace period when still serving.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves the listener's connections on background threads; returns at
  // once. A TLS set-up failure is returned here.
  Error Start(std::unique_ptr<Listener> listener);

  // Stops accepting, closes idle connections, lets running requests finish
  // for up to grace, then cuts the rest. Returns when every thread ended.
  void Shutdown(Duration grace);

  // Ends when the server stops taking connections for good. A listener
  // that fails for good (an accept failure other than a passing shortage,
  // see TemporaryAcceptError) or is closed by someone else ends it with that
  // failure as its error: the server no longer serves its address, and the
  // connections it has go on until Shutdown, which is still due. After
  // Shutdown (or with no Start) its error is "context canceled".
  Context Done() const;

  // The listener's address.
  std::string Addr() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarkel::base

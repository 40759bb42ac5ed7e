#include "internal/base/http_server.h"

#include <fcntl.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "internal/base/text.h"

namespace zarkel::base {

const Error ErrBodyTooLarge = NewError("http: request body too large");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;
using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// A body the handler left unread is read and dropped up to this size so that
// the connection can carry the next request; a larger one closes it.
constexpr size_t kDiscardLimit = 256 << 10;
// How long a closing connection waits for the client to stop sending, so
// that unread bytes do not turn the close into a reset that destroys the
// answer before the client read it.
constexpr Duration kLingerTime = std::chrono::milliseconds(500);
// A connection's read buffer: the most Beast reads from the socket at once.
constexpr size_t kReadBuffer = 64 << 10;

// Shuts the socket down when its context ends, which ends a read or write
// blocked on it: the time limit of a header, or the server's end.
class SocketDeadline {
 public:
  // A timeout of zero or less: no time limit, only the parent's end. how:
  // the shutdown's, SHUT_RD to end a read while an answer can still go out.
  SocketDeadline(const Context& parent, Duration timeout, int fd, int how = SHUT_RDWR) {
    std::tie(ctx_, cancel_) =
        timeout > Duration::zero() ? WithTimeout(parent, timeout) : WithCancel(parent);
    hook_ = ctx_.OnCancel([fd, how] { ::shutdown(fd, how); });
  }
  ~SocketDeadline() { Stop(); }

  // Stops the clock; true when it ran out and the socket is shut down.
  bool Stop() {
    hook_.Release();
    bool fired = ctx_.Done();
    cancel_();
    return fired;
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  CancelHook hook_;
};

// Ends a request's context when the client closes its end of the
// connection while the handler runs. The thread polls the socket without
// reading from it, so the handler's reads are not disturbed.
class DisconnectWatch {
 public:
  DisconnectWatch(int fd, CancelFunc cancel) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, fd, cancel = std::move(cancel)] {
      constexpr short kGone = kPollPeerGone;
      pollfd fds[2] = {{.fd = fd, .events = kGone, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if (fds[0].revents & kGone) {
          cancel();
          return;
        }
      }
    });
  }
  ~DisconnectWatch() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A connection's stream whose every read and write has its own time limit,
// so that a stalled client cannot hold the connection's thread.
template <class Stream>
class IdleLimitStream {
 public:
  IdleLimitStream(Stream& next, const Context& ctx, int fd, Duration read_timeout,
                  Duration write_timeout)
      : next_(next),
        ctx_(ctx),
        fd_(fd),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  using executor_type = typename std::remove_reference_t<Stream>::executor_type;
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    // What has already arrived is taken without a clock: only a read that
    // has to wait needs one (a body arrives in many reads).
    if (size_t n = readReady(buffers, ec); n > 0 || ec) return n;
    // The handler may still answer a body that stalled.
    SocketDeadline deadline(ctx_, read_timeout_, fd_, SHUT_RD);
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    if (size_t n = writeReady(buffers, ec); n > 0 || ec) return n;
    SocketDeadline deadline(ctx_, write_timeout_, fd_);
    size_t n = next_.write_some(buffers, ec);
    if (deadline.Stop()) write_expired_ = true;
    return n;
  }
  // The throwing forms the stream concepts ask for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

  bool WriteExpired() const { return write_expired_; }

 private:
  Stream& next_;
  const Context& ctx_;
  int fd_;
  Duration read_timeout_;
  Duration write_timeout_;
  bool write_expired_ = false;

  // On a plain socket: what a read or write moves without waiting (0 and
  // no error when it would have to wait, and always on other streams).
  // Straight on the descriptor: the socket's own calls would wait.
  static constexpr bool kPlain = std::is_same_v<std::remove_cvref_t<Stream>, Socket>;
  static constexpr size_t kMaxParts = 16;

  template <class Buffers>
  static size_t Parts(const Buffers& buffers, iovec (&iov)[kMaxParts]) {
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxParts; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = {const_cast<void*>(b.data()), b.size()};
    }
    return n;
  }

  template <class Buffers>
  size_t readReady(const Buffers& buffers, error_code& ec) {
    return ready(buffers, ec, [&](msghdr& msg) {
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n == 0) ec = boost::asio::error::eof;
      return n;
    });
  }
  template <class Buffers>
  size_t writeReady(const Buffers& buffers, error_code& ec) {
    return ready(buffers, ec,
                 [&](msghdr& msg) { return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
  }
  // Runs move (recvmsg or sendmsg without waiting) on the buffers.
  template <class Buffers, class Move>
  size_t ready(const Buffers& buffers, error_code& ec, const Move& move) {
    if constexpr (kPlain) {
      iovec iov[kMaxParts];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = Parts(buffers, iov);
      if (msg.msg_iovlen == 0) return 0;
      ssize_t n = move(msg);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
      }
      return 0;
    } else {
      return 0;
    }
  }

  template <class Op>
  static size_t OrThrow(const Op& op) {
    error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The answer to a connection over the cap, written by the accepting thread.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable";

// Closing with a zero linger time sends a reset instead of a FIN.
void ResetOnClose(int fd) {
  ::linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

void ServerResponse::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const HTTPHeader& h) { return EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// The connection's reader of the current request's body.
struct ServerRequest::Impl {
  virtual ~Impl() = default;
  virtual Result<std::string> ReadBody(size_t limit) = 0;
  virtual Error ReadBodyTo(size_t limit, const std::function<Error(std::string_view)>& sink) = 0;
};

Result<std::string> ServerRequest::ReadBody(size_t limit) {
  if (impl == nullptr) return std::string();
  return impl->ReadBody(limit);
}

Error ServerRequest::ReadBodyTo(size_t limit, const std::function<Error(std::string_view)>& sink) {
  if (impl == nullptr) return {};
  return impl->ReadBodyTo(limit, sink);
}

namespace {

template <class Stream>
class BodyReader final : public ServerRequest::Impl {
 public:
  BodyReader(Stream& stream, beast::flat_buffer& buffer, HeaderParser& header)
      : stream_(stream), buffer_(buffer), header_(header) {
    const auto& h = header.get();
    expects_continue_ = h.version() == 11 && EqualFold(h[bhttp::field::expect], "100-continue");
  }

  Result<std::string> ReadBody(size_t limit) override {
    if (read_) return result_;
    read_ = true;
    if (header_.is_done()) return result_;  // no body at all
    error_code ec;
    if (auto err = Begin(limit, ec)) return result_ = std::unexpected(err);
    // The header parser hands its state over to one that keeps the body.
    bhttp::request_parser<bhttp::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    if (!ec) bhttp::read(stream_, buffer_, parser, ec);
    if (ec) {
      must_close_ = true;
      if (ec == bhttp::error::body_limit) return result_ = std::unexpected(ErrBodyTooLarge);
      return result_ = std::unexpected(Errorf("http: reading request body: {}", ec.message()));
    }
    return result_ = std::move(parser.get().body());
  }

  Error ReadBodyTo(size_t limit, const std::function<Error(std::string_view)>& sink) override {
    if (read_) return result_ ? NewError("http: request body already read") : result_.error();
    read_ = true;
    if (header_.is_done()) return {};
    error_code ec;
    auto fail = [&](Error err) {
      must_close_ = true;
      result_ = std::unexpected(err);
      return err;
    };
    if (auto err = Begin(limit, ec)) return fail(err);
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(header_));
    parser.body_limit(limit);
    // A small body gets a small buffer, and none is zeroed first: most
    // bodies of a busy store are a few kilobytes.
    size_t size = 64 << 10;
    if (auto length = parser.content_length(); length && *length > 0) {
      size = std::min<uint64_t>(size, *length);
    }
    auto part = std::make_unique_for_overwrite<char[]>(size);
    while (!ec && !parser.is_done()) {
      parser.get().body().data = part.get();
      parser.get().body().size = size;
      bhttp::read(stream_, buffer_, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
      size_t n = size - parser.get().body().size;
      if (n == 0) continue;
      if (auto err = sink(std::string_view(part.get(), n))) return fail(err);
    }
    if (ec == bhttp::error::body_limit) return fail(ErrBodyTooLarge);
    if (ec) return fail(Errorf("http: reading request body: {}", ec.message()));
    result_ = std::unexpected(NewError("http: request body already read"));
    return {};
  }

  // Reads and drops a body the handler did not want, or gives up on it.
  void Discard() {
    if (read_ || header_.is_done()) return;
    if (expects_continue_ && !continue_sent_) {
      // The client waits for our word before sending; it will not come.
      must_close_ = true;
      return;
    }
    (void)ReadBody(kDiscardLimit);
  }

  // The body was not read to its end: the connection cannot go on.
  bool MustClose() const { return must_close_; }

 private:
  // Refuses a declared length over the limit and sends the 100 Continue a
  // waiting client asked for.
  Error Begin(size_t limit, error_code& ec) {
    if (auto length = header_.content_length(); length && *length > limit) {
      must_close_ = true;
      return ErrBodyTooLarge;
    }
    if (expects_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      continue_sent_ = !ec;
    }
    return {};
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& header_;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool read_ = false;
  bool must_close_ = false;
  Result<std::string> result_;
};

// One accepted connection, owned by the server; its thread serves it.
struct Conn {
  int fd = -1;
  std::string remote;  // the peer's address, once looked up
  std::thread thread;
  // Guarded by the server's mu.
  bool idle = false;    // waiting for a request (or the TLS handshake)
  bool closed = false;  // fd is closed and may be reused
  bool done = false;    // the thread is ending
  bool taken = false;   // handed over by take_over
  bool ending = false;  // closing: no longer counted against the cap
};

}  // namespace

struct HTTPServer::Impl {
  HTTPHandler handler;
  HTTPServerOptions options;
  // Sockets need an io_context; it is never run, all calls are synchronous.
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::unique_ptr<Listener> listener;
  std::string addr;  // the listener's, kept after it is gone
  // Ends after the grace period of Shutdown: handlers see their ctx end.
  Context ctx;
  CancelFunc cancel;
  // Ends when Shutdown begins; stops the accept loop's pauses.
  Context accept_ctx;
  CancelFunc stop_accept;
  // Done: ends when the accept loop ends, with its failure when it failed.
  Context serving;
  CancelFunc end_serving;
  std::thread accept_thread;

  std::mutex shutdown_mu;  // one Shutdown at a time
  bool shut_down = false;  // guarded by shutdown_mu
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  std::list<std::unique_ptr<Conn>> conns;

  Impl(HTTPHandler h, HTTPServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    std::tie(accept_ctx, stop_accept) = WithCancel(ctx);
    std::tie(serving, end_serving) = WithCancel(Context::Background());
  }

  Error LoadTLS();
  void AcceptLoop();
  void Reap();
  void Serve(Conn* c);
  void ServeSocket(Conn* c, Socket& socket);
  template <class Stream>
  void ServeRequests(Conn* c, Stream& stream);
  template <class Stream>
  bool Handle(Conn* c, Stream& stream, beast::flat_buffer& buffer, HeaderParser& header);
  bool TakeOver(Conn* c, ServerResponse& res, beast::flat_buffer& buffer, bool cut);
  template <class Stream>
  void WriteStatus(Stream& stream, int status);
  template <class Stream>
  bool CopyFile(Stream& stream, int fd, uint64_t size);
  void LingerClose(Conn* c);
  bool OverCap();
  void Refuse(int fd);

  // Marks the connection as waiting for a request; false when the server is
  // stopping and the connection should end instead.
  bool MarkIdle(Conn* c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    c->idle = true;
    return true;
  }
  void MarkActive(Conn* c) {
    std::lock_guard lock(mu);
    c->idle = false;
  }
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

Error HTTPServer::Impl::LoadTLS() {
  if (options.tls_cert_file.empty() && options.tls_key_file.empty()) return {};
  try {
    tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    error_code ec;
    tls->use_certificate_chain_file(options.tls_cert_file, ec);
    if (ec) {
      return Errorf("http: loading TLS certificate {}: {}", Quote(options.tls_cert_file),
                    ec.message());
    }
    tls->use_private_key_file(options.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) {
      return Errorf("http: loading TLS key {}: {}", Quote(options.tls_key_file), ec.message());
    }
  } catch (const std::exception& e) {
    return Errorf("http: setting up TLS: {}", e.what());
  }
  return {};
}

void HTTPServer::Impl::AcceptLoop() {
  Duration pause{0};
  for (;;) {
    auto fd = listener->Accept();
    if (!fd) {
      // Shutdown closed the listener.
      if (accept_ctx.Done()) return;
      if (Is(fd.error(), ErrClosed) || !TemporaryAcceptError(fd.error())) {
        auto err = Wrap(fd.error(), "http: no longer accepting connections");
        options.logf("{}", err);
        end_serving.Cancel(err);
        return;
      }
      // Out of descriptors, most likely: give running connections time to
      // end before trying again.
      pause =
          std::clamp<Duration>(pause * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      options.logf("http: accept error: {}; retrying in {}ms", fd.error(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
      if (accept_ctx.Wait(pause)) return;
      continue;
    }
    pause = Duration::zero();
    Reap();
    if (OverCap()) {
      Refuse(*fd);
      continue;
    }
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(*fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fd = *fd;
    Conn* raw = c.get();
    try {
      c->thread = std::thread([this, raw] { Serve(raw); });
    } catch (const std::exception& e) {
      options.logf("http: cannot serve a connection: {}", e.what());
      ::close(*fd);
      continue;
    }
    conns.push_back(std::move(c));
  }
}

bool HTTPServer::Impl::OverCap() {
  if (options.max_connections == 0) return false;
  std::lock_guard lock(mu);
  size_t open = static_cast<size_t>(
      std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->ending; }));
  return open >= options.max_connections;
}

// Answers a connection over the cap without blocking the accepting thread:
// what does not fit the socket's buffer at once is dropped with it.
void HTTPServer::Impl::Refuse(int fd) {
  if (!tls) {
    (void)!::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Bytes already received and left unread would turn the close into a
    // reset that can destroy the answer.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

// Joins the threads of connections that ended.
void HTTPServer::Impl::Reap() {
  std::list<std::unique_ptr<Conn>> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if ((*it)->done) ended.splice(ended.end(), conns, it);
      it = next;
    }
  }
  for (auto& c : ended) c->thread.join();
}

void HTTPServer::Impl::Serve(Conn* c) {
  try {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int family =
        ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
    Socket socket(io);
    error_code ec;
    socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP),
                  c->fd, ec);
    if (ec) {
      std::lock_guard lock(mu);
      ::close(c->fd);
      c->closed = true;
      c->ending = true;
    } else {
      try {
        ServeSocket(c, socket);
      } catch (const std::exception& e) {
        options.logf("http: connection from {}: {}", RemoteAddr(c->fd), e.what());
      }
      // Closed under mu: Shutdown must never shut down a reused number.
      std::lock_guard lock(mu);
      socket.close(ec);
      c->closed = true;
      c->ending = true;
    }
  } catch (const std::exception& e) {
    options.logf("http: connection: {}", e.what());
  }
  {
    std::lock_guard lock(mu);
    c->done = true;
  }
  cv.notify_all();
}

void HTTPServer::Impl::ServeSocket(Conn* c, Socket& socket) {
  if (!tls) return ServeRequests(c, socket);
  asio::ssl::stream<Socket&> stream(socket, *tls);
  if (!MarkIdle(c)) return;
  error_code ec;
  bool expired;
  {
    SocketDeadline deadline(ctx, options.header_timeout, c->fd);
    stream.handshake(asio::ssl::stream_base::server, ec);
    expired = deadline.Stop();
  }
  MarkActive(c);
  if (ec || expired) {
    if (!expired && !Stopping()) {
      options.logf("http: TLS handshake error from {}: {}", RemoteAddr(c->fd), ec.message());
    }
    return;
  }
  ServeRequests(c, stream);
}

template <class Stream>
void HTTPServer::Impl::ServeRequests(Conn* c, Stream& stream) {
  // Beast reads no more at once than the buffer has room for (at least 512
  // bytes): a buffer sized for headers alone took a large body in
  // thousands of small reads.
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  for (;;) {
    if (!MarkIdle(c)) return;
    HeaderParser header;
    header.header_limit(static_cast<uint32_t>(
        std::min<size_t>(options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
    // Bodies are limited by the handler when it reads them.
    header.body_limit(boost::none);
    error_code ec;
    bool expired;
    {
      SocketDeadline deadline(ctx, options.header_timeout, c->fd);
      bhttp::read_header(stream, buffer, header, ec);
      expired = deadline.Stop();
    }
    MarkActive(c);
    if (expired) return;
    if (ec) {
      // A broken request gets a word before the connection closes; a
      // connection that just ended does not.
      bool malformed =
          ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (malformed) {
        IdleLimitStream<Stream> timed(stream, ctx, c->fd, options.body_read_timeout,
                                      options.write_timeout);
        WriteStatus(timed, ec == bhttp::error::header_limit ? 431 : 400);
        LingerClose(c);
      }
      return;
    }
    if (!Handle(c, stream, buffer, header)) return;
  }
}

// Serves one request whose header is in; whether the connection goes on.
template <class RawStream>
bool HTTPServer::Impl::Handle(Conn* c, RawStream& raw, beast::flat_buffer& buffer,
                              HeaderParser& header) {
  using Stream = IdleLimitStream<RawStream>;
  Stream stream(raw, ctx, c->fd, options.body_read_timeout, options.write_timeout);
  const auto& h = header.get();
  ServerRequest req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  size_t mark = req.target.find('?');
  req.path = req.target.substr(0, mark);
  if (mark != std::string::npos) req.query = req.target.substr(mark + 1);
  for (const auto& f : h)
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (c->remote.empty()) c->remote = RemoteAddr(c->fd);
  req.remote_addr = c->remote;
  req.fd = c->fd;
  auto [req_ctx, end_request] = WithCancel(ctx);
  req.ctx = req_ctx;
  // The header parser is handed over when the body is read: take what the
  // answer needs now.
  const bool client_keeps = header.keep_alive();
  const unsigned version = h.version();
  const bool head = h.method() == bhttp::verb::head;
  BodyReader<Stream> body(stream, buffer, header);
  req.impl = &body;

  ServerResponse res;
  try {
    std::optional<DisconnectWatch> watch;
    if (options.cancel_on_disconnect) watch.emplace(c->fd, end_request);
    handler(req, res);
  } catch (const std::exception& e) {
    options.logf("http: panic serving {}: {}", req.remote_addr, e.what());
    res = ServerResponse{.status = 500, .close = true};
  } catch (...) {
    options.logf("http: panic serving {}: unknown exception", req.remote_addr);
    res = ServerResponse{.status = 500, .close = true};
  }
  end_request();

  if (res.reset) {
    ResetOnClose(c->fd);
    return false;
  }
  if (res.status < 100 || res.status > 999) {
    options.logf("http: invalid status code {} from handler for {}", res.status, req.path);
    res = ServerResponse{.status = 500, .close = true};
  }
  body.Discard();
  if (res.take_over) return TakeOver(c, res, buffer, body.MustClose());

  bool keep = client_keeps && !res.close && !body.MustClose() && !Stopping();
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  std::string reason(StatusText(res.status));
  out.reason(reason.empty() ? fmt::format("status code {}", res.status) : reason);
  for (auto& [name, value] : res.headers) {
    // Framing and the connection's fate are the server's business.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) keep = false;
      continue;
    }
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      options.logf("http: invalid header {} from handler for {}", Quote(name), req.path);
      continue;
    }
    out.insert(name, value);
  }
  const bool from_file = res.body_file && !BodylessStatus(res.status);
  if (!BodylessStatus(res.status)) {
    uint64_t size = from_file ? res.body_file_size : res.body.size();
    out.set(bhttp::field::content_length, std::to_string(size));
    if (!head && !from_file) out.body() = std::move(res.body);
  }
  out.keep_alive(keep);
  if (keep && version == 10) out.set(bhttp::field::connection, "keep-alive");
  error_code ec;
  bool sent;
  if (from_file) {
    bhttp::response<bhttp::empty_body> header_only(std::move(out.base()));
    bhttp::response_serializer<bhttp::empty_body> sr(header_only);
    bhttp::write_header(stream, sr, ec);
    sent = !ec && (head || CopyFile(stream, res.body_file.Get(), res.body_file_size));
  } else {
    bhttp::write(stream, out, ec);
    sent = !ec;
  }
  if (!sent) {
    // A client that stopped taking the answer gets a reset rather than the
    // rest of it once the socket closes.
    if (stream.WriteExpired()) ResetOnClose(c->fd);
    return false;
  }
  if (!keep && body.MustClose()) LingerClose(c);
  return keep;
}

// Hands the connection to the handler's take_over; always ends it.
bool HTTPServer::Impl::TakeOver(Conn* c, ServerResponse& res, beast::flat_buffer& buffer,
                                bool cut) {
  if (cut || tls) {
    if (tls) options.logf("http: connection take-over is for plain connections only");
    return false;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) return false;
    c->taken = true;
  }
  const auto& data = buffer.cdata();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  buffer.consume(buffer.size());
  try {
    res.take_over(c->fd, buffered, ctx);
  } catch (const std::exception& e) {
    options.logf("http: panic in take-over of {}: {}", RemoteAddr(c->fd), e.what());
  }
  return false;
}

// Sends size bytes of fd; false when the file ended early or either side
// failed, which leaves the answer cut short.
template <class Stream>
bool HTTPServer::Impl::CopyFile(Stream& stream, int fd, uint64_t size) {
  std::vector<char> part(64 << 10);
  while (size > 0) {
    ssize_t n = ::read(fd, part.data(), std::min<uint64_t>(part.size(), size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      options.logf("http: answer file ended {} bytes early", size);
      return false;
    }
    error_code ec;
    asio::write(stream, asio::buffer(part.data(), static_cast<size_t>(n)), ec);
    if (ec) return false;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

template <class Stream>
void HTTPServer::Impl::WriteStatus(Stream& stream, int status) {
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(status));
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.body() = fmt::format("{} {}", status, StatusText(status));
  out.prepare_payload();
  out.keep_alive(false);
  error_code ec;
  bhttp::write(stream, out, ec);
}

// Ends our side and drops what the client still sends until it closes too
// (or a short while passed), so that the kernel does not answer those bytes
// with a reset.
void HTTPServer::Impl::LingerClose(Conn* c) {
  {
    std::lock_guard lock(mu);
    c->ending = true;
  }
  int fd = c->fd;
  ::shutdown(fd, SHUT_WR);
  SocketDeadline deadline(ctx, kLingerTime, fd);
  char sink[16 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

HTTPServer::HTTPServer(HTTPHandler handler, HTTPServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HTTPServer::~HTTPServer() { Shutdown(Duration::zero()); }

Error HTTPServer::Start(std::unique_ptr<Listener> listener) {
  Impl& s = *impl_;
  if (!listener) return NewError("http: no listener");
  std::lock_guard lock(s.mu);
  if (s.stopping) return NewError("http: server is shut down");
  if (s.started) return NewError("http: server already started");
  if (auto err = s.LoadTLS()) return err;
  s.addr = listener->Addr();
  s.listener = std::move(listener);
  s.started = true;
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
  return {};
}

void HTTPServer::Shutdown(Duration grace) {
  Impl& s = *impl_;
  std::lock_guard once(s.shutdown_mu);
  if (s.shut_down) return;
  s.shut_down = true;
  {
    std::lock_guard lock(s.mu);
    if (!s.started) {
      s.stopping = true;
      s.end_serving();
      return;
    }
  }
  s.stop_accept();
  s.listener->Close();
  if (s.accept_thread.joinable()) s.accept_thread.join();
  s.end_serving();  // no effect when the loop failed first

  std::unique_lock lock(s.mu);
  s.listener.reset();  // frees the port
  s.stopping = true;
  // Idle connections have nothing to finish; taken ones are not waited for.
  for (auto& c : s.conns) {
    if ((c->idle || c->taken) && !c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  auto all_done = [&] {
    return std::all_of(s.conns.begin(), s.conns.end(), [](const auto& c) { return c->done; });
  };
  if (!s.cv.wait_for(lock, grace, all_done)) {
    lock.unlock();
    s.cancel();
    lock.lock();
    for (auto& c : s.conns) {
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  auto conns = std::move(s.conns);
  s.conns.clear();
  lock.unlock();
  for (auto& c : conns) c->thread.join();
  s.cancel();
}

Context HTTPServer::Done() const { return impl_->serving; }

std::string HTTPServer::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

}  // namespace zarkel::base

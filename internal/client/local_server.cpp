#include "internal/client/local_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/client/caller.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Socket = asio::generic::stream_protocol::socket;

constexpr base::Duration kCloseGrace = std::chrono::seconds(2);
// How long a closing WebSocket waits for the peer's close message.
constexpr base::Duration kWebSocketCloseWait = std::chrono::seconds(1);

// Beast's synchronous calls may write a control message from inside a read,
// which would interleave with a write on another thread. So the stream's
// calls run asynchronously on a thread of its own, which allows one read
// and one write in flight together; the callers wait for their results.
class beastWebSocket final : public WebSocket {
 public:
  beastWebSocket() : ws_(Socket(io_)), work_(asio::make_work_guard(io_)) {}
  ~beastWebSocket() override {
    Close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Takes a copy of fd and answers the handshake in `request` (the
  // request's bytes and what followed them).
  base::Error Accept(int fd, std::string_view request) {
    shut_ = base::UniqueFD(::dup(fd));
    if (!shut_) return base::Errno("dup", "", errno);
    int own = ::dup(fd);
    if (own < 0) return base::Errno("dup", "", errno);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int family =
        ::getsockname(own, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
    boost::system::error_code ec;
    ws_.next_layer().assign(asio::generic::stream_protocol(family, IPPROTO_TCP), own, ec);
    if (ec) {
      ::close(own);
      return base::Errorf("client: websocket: {}", ec.message());
    }
    ws_.binary(true);
    ws_.accept(asio::buffer(request.data(), request.size()), ec);
    if (ec) return base::Errorf("client: websocket handshake: {}", ec.message());
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (pending_.empty()) {
      if (eof_) return 0;
      beast::flat_buffer in;
      std::promise<boost::system::error_code> done;
      asio::post(io_, [&] {
        ws_.async_read(in, [&](boost::system::error_code ec, size_t) { done.set_value(ec); });
      });
      auto ec = done.get_future().get();
      if (ec == websocket::error::closed) {
        eof_ = true;
        return 0;
      }
      if (ec) return std::unexpected(base::Errorf("client: websocket read: {}", ec.message()));
      pending_ = beast::buffers_to_string(in.cdata());
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(0, n);
    return n;
  }

  base::Error Write(std::string_view data) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return base::NewError("client: websocket is closed");
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&](boost::system::error_code ec, size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    if (ec) return base::Errorf("client: websocket write: {}", ec.message());
    return {};
  }

  void Close() override {
    if (!shut_) return;
    // A write still in flight (a peer that stopped reading) gets no close
    // message after it: the socket is shut down under it instead.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock() && !closed_ && thread_.joinable()) {
      closed_ = true;
      auto done = std::make_shared<std::promise<void>>();
      asio::post(io_, [this, done] {
        ws_.async_close(websocket::close_code::normal,
                        [done](boost::system::error_code) { done->set_value(); });
      });
      done->get_future().wait_for(kWebSocketCloseWait);
    }
    ::shutdown(shut_.Get(), SHUT_RDWR);
  }

 private:
  asio::io_context io_;
  websocket::stream<Socket> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // A descriptor of the socket for shutting it down. ws_'s own is closed
  // when a close handshake ends, and its number may then be another
  // connection's.
  base::UniqueFD shut_;
  std::mutex write_mu_;
  bool closed_ = false;  // guarded by write_mu_
  std::string pending_;  // the reader's
  bool eof_ = false;     // the reader's
};

class localServer final : public LocalServer {
 public:
  localServer(std::unique_ptr<Mux> mux, base::HTTPServerOptions options)
      : mux_(std::move(mux)),
        srv_([m = mux_.get()](base::ServerRequest& req,
                              base::ServerResponse& res) { m->ServeHTTP(req, res); },
             std::move(options)) {}
  ~localServer() override { srv_.Shutdown(base::Duration::zero()); }

  base::Error Start(std::unique_ptr<base::Listener> ln) {
    addr_ = ln->Addr();
    return srv_.Start(std::move(ln));
  }
  void Close() override { srv_.Shutdown(kCloseGrace); }
  std::string Addr() const override { return addr_; }

 private:
  std::string addr_;
  std::unique_ptr<Mux> mux_;  // outlives the server that calls it
  base::HTTPServer srv_;
};

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (base::EqualFold(base::TrimSpace(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

void Mux::upgrade(Call& call, const Route& r) {
  // Only the service's own page may open one: a page elsewhere on this
  // machine passes the loopback test of the guard too.
  auto origin = call.req.Header("Origin");
  if (origin.empty() || !ownOrigin(origin) || !call.Admin()) {
    return writeText(call.res, 403, "forbidden");
  }
  if (!hasToken(call.req.Header("Upgrade"), "websocket") ||
      !hasToken(call.req.Header("Connection"), "upgrade")) {
    return writeText(call.res, 400, "not a websocket handshake");
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", call.req.method, call.req.target);
  for (const auto& h : call.req.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  // The request and answer outlive the take-over (the connection's thread
  // runs it before they go); the route gets a Call of its own.
  call.res.take_over = [fn = r.ws, head = std::move(head), vars = call.vars_, &req = call.req,
                        &res = call.res](int fd, std::string_view buffered, const base::Context&) {
    beastWebSocket ws;
    if (ws.Accept(fd, head + std::string(buffered))) return;
    Call c(req, res, nullptr);
    c.is_admin_ = true;
    c.vars_ = vars;
    fn(c, ws);
  };
}

base::Result<std::unique_ptr<LocalServer>> serveLocalAPI(const std::string& addr,
                                                         const std::function<void(Mux&)>& routes,
                                                         LocalServerOptions options) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  std::string host = base::EqualFold(hp->first, "localhost") ? "127.0.0.1" : hp->first;
  auto ip = base::ParseAddr(host);
  if (!ip || !base::AddrPort{*ip, 0}.Unmap().addr.IsLoopback()) {
    return std::unexpected(
        base::Errorf("local API address {} is not a loopback address", base::Quote(addr)));
  }
  auto ln = base::ListenTCP(base::JoinHostPort(host, hp->second));
  if (!ln) return std::unexpected(ln.error());
  std::string bound = (*ln)->Addr();

  if (!options.admin) {
    std::string group =
        options.admin_group.empty() ? std::string(kDefaultAdminGroup) : options.admin_group;
    options.admin = [group](int fd) {
      auto uid = peerUID(fd);
      return uid && isAdmin(*uid, group);
    };
  }
  auto mux = std::make_unique<Mux>(MuxOptions{.addr = bound, .admin = std::move(options.admin)});
  routes(*mux);
  auto srv = std::make_unique<localServer>(
      std::move(mux), base::HTTPServerOptions{.header_timeout = std::chrono::seconds(5),
                                              .cancel_on_disconnect = true,
                                              .logf = options.logf});
  if (auto err = srv->Start(std::move(*ln))) return std::unexpected(err);
  return srv;
}

base::Result<std::unique_ptr<LocalServer>> newLocalServer(Daemon& d, const std::string& addr) {
  const Config& cfg = d.config();
  return serveLocalAPI(
      addr, [&d](Mux& mux) { daemonRoutes(mux, d); },
      LocalServerOptions{.admin_group = cfg.AdminGroup, .logf = cfg.Logf});
}

}  // namespace zarkel::client

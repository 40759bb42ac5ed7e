/*
 * Drives an HTTP client end to end over local sockets and compares its results with what the
 * serving side recorded. HTTPClientTest runs a plain server whose handler stores a request before
 * it answers, so a test calls Do or Stream first and reads SeenAt afterwards. DialedPeers swaps
 * the network for socketpairs served by threads, which shows that transfers run over descriptors
 * supplied by the dial option. HTTPSTest creates a temporary certificate authority for the TLS
 * cases. Handlers run beside the test thread, so the recorded requests are shared under a mutex.
 */
#include "internal/base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <atomic>
#include <set>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "testing/tls.h"

namespace zarkel::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request as the server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::vector<HTTPHeader> headers;
  std::string body;
  std::string remote_addr;
  bool new_connection = false;  // the first request on its connection
  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

// An HTTPServer on 127.0.0.1 that records every request and answers by path.
class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientTest() {
    // The members already exist as empty values, so std::tie assigns each context together with
    // the function that cancels it. Cancelling serves as a one-way signal here.
    std::tie(entered_, entered_cancel_) = WithCancel(Context());
    std::tie(released_, release_) = WithCancel(Context());
  }

  void SetUp() override {
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    // Port 0 lets the kernel pick a free port, so the real address must be read now, before the
    // listener is moved into Start.
    addr_ = (*listener)->Addr();
    port_ = SplitHostPort(addr_)->second;
    ASSERT_FALSE(server_.Start(std::move(*listener)));
  }
  void TearDown() override {
    // Comes before Shutdown because handlers may still sit in released_.Wait(): the timeout and
    // cancel tests abandon their /slow requests, and nothing else calls release_.
    release_();
    server_.Shutdown(Duration::zero());
  }

  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  // The requests that reached path, in order.
  std::vector<Seen> SeenAt(std::string_view path) {
    std::lock_guard lock(mu_);
    // Hands back copies, so a test can inspect them after the lock is gone while handlers go on
    // appending to seen_.
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

  void Handle(ServerRequest& req, ServerResponse& res) {
    Seen s{req.method, req.path, req.headers, "", req.remote_addr};
    // A connection's socket starts at priority 0; the first request marks
    // it, so a later one knows its connection was used before (a port may
    // come back on a new connection, an address proves nothing).
    int prio = 0;
    socklen_t len = sizeof(prio);
    // The mark lives on the socket, not in this object: three requests over one connection record
    // true, false, false. If the priority cannot be read, the request counts as not new.
    if (::getsockopt(req.fd, SOL_SOCKET, SO_PRIORITY, &prio, &len) == 0 && prio == 0) {
      s.new_connection = true;
      int one = 1;
      ::setsockopt(req.fd, SOL_SOCKET, SO_PRIORITY, &one, sizeof(one));
    }
    // Accepts up to 1 MiB. When reading fails, the request is still recorded, with an empty body.
    if (auto body = req.ReadBody(1 << 20)) s.body = *body;
    {
      // Recording precedes the answer, so a test whose Do has returned finds its request here. The
      // lock ends with this block; holding it into /slow would stall SeenAt and every other
      // handler.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    // Set on redirects as well as final answers, so a test can tell which hop the headers it
    // received belong to.
    res.SetHeader("X-Hop", req.path);
    if (req.path == "/echo") {
      res.body = "reply to " + req.method;
    } else if (req.path == "/big") {
      res.body = std::string(100, 'x');
    } else if (req.path == "/redirect-same") {
      res.status = 302;
      res.SetHeader("Location", "/echo");
    } else if (req.path == "/redirect-cross") {
      // Another host name for the same server.
      res.status = 302;
      res.SetHeader("Location", "http://localhost:" + std::to_string(port_) + "/echo");
    } else if (req.path == "/redirect-ftp") {
      res.status = 302;
      res.SetHeader("Location", "ftp://127.0.0.1/");
    } else if (req.path == "/slow") {
      // Tells a waiting test that the request has arrived, before the handler blocks. Cancelling
      // again on a later /slow request changes nothing.
      entered_cancel_();
      released_.Wait();
      res.body = "late";
    } else {
      res.status = 404;
    }
  }

  // The callback captures this and uses members declared further down. Requests arrive only after
  // SetUp calls Start, when the whole object is built.
  HTTPServer server_{[this](ServerRequest& req, ServerResponse& res) { Handle(req, res); }};
  std::string addr_;
  uint16_t port_ = 0;
  // /slow tells when it is entered and holds its answer until released or
  // the server shuts down.
  Context entered_;
  CancelFunc entered_cancel_;
  Context released_;
  CancelFunc release_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(HTTPClientTest, SendsMethodBodyAndHeadersAsGiven) {
  struct Case {
    std::string method;
    // nullopt is no body, "" a body of zero bytes. POST expects Content-Length 0 for both, while
    // GET, HEAD and DELETE without a body expect no such header.
    std::optional<std::string> body;
    std::string content_length;  // as the server saw it; empty: absent
    bool view = false;           // the body given as body_view
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},  {"POST", "a=1&b=2", "7"},     {"POST", "", "0"},
      {"POST", std::nullopt, "0"}, {"PUT", std::nullopt, "0"},  {"PATCH", std::nullopt, "0"},
      {"PUT", "data", "4"},       {"DELETE", std::nullopt, ""}, {"DELETE", "gone", "4"},
      {"HEAD", std::nullopt, ""}, {"PUT", "viewed", "6", true}, {"POST", "a=1", "3", true},
      {"PUT", "", "0", true},     {"PUT", std::nullopt, "0", true},
  };
  HTTPClient client({.user_agent = "zarkel-test/1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("(none)") + (c.view ? " (view)" : ""));
    HTTPRequest req{.method = c.method,
                    .url = URL("/echo"),
                    .headers = {{"Authorization", "Bearer secret"}, {"X-Custom", "v1"}}};
    if (c.view) {
      // The view borrows its text from cases, which outlives the call to Do. A missing body
      // becomes a default view, and PUT must still announce length 0.
      req.body_view = c.body ? std::string_view(*c.body) : std::string_view();
    } else {
      req.body = c.body;
    }
    auto res = client.Do(Context(), req);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("x-hop"), "/echo");
    // The handler fills in a body for HEAD too, but a HEAD response carries none, so the client
    // must report it empty.
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "reply to " + c.method);

    auto seen = SeenAt("/echo");
    ASSERT_FALSE(seen.empty());
    // Requests from earlier cases stay in the record; these run one at a time, so the last entry
    // belongs to this case.
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(s.Header("Content-Length"), c.content_length);
    // FindHeader yields "" for a missing name, so these three lines check that the client adds no
    // chunked coding, no Expect and no guessed content type.
    EXPECT_EQ(s.Header("Transfer-Encoding"), "");
    EXPECT_EQ(s.Header("Expect"), "");
    EXPECT_EQ(s.Header("Content-Type"), "");
    EXPECT_EQ(s.Header("Authorization"), "Bearer secret");
    EXPECT_EQ(s.Header("X-Custom"), "v1");
    EXPECT_EQ(s.Header("User-Agent"), "zarkel-test/1");
  }
}

TEST_F(HTTPClientTest, KeepsBodyUpToTheLimit) {
  struct Case {
    size_t limit;
    size_t kept;
    // Set only when bytes were dropped. The body has 100 bytes, so limit 100 keeps it whole and 99
    // cuts one byte; limit 0 keeps nothing, yet the call still succeeds with status 200.
    bool truncated;
  };
  const Case cases[] = {
      {0, 0, true},
      {10, 10, true},
      {99, 99, true},
      {100, 100, false},
      {HTTPClient::kNoLimit, 100, false},
  };
  HTTPClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto res = client.Do(Context(), {.url = URL("/big")}, c.limit);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(c.kept, 'x'));
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST_F(HTTPClientTest, StreamHandsOverPiecesAndStopsOnSinkError) {
  HTTPClient client;
  std::string got;
  auto res = client.Stream(Context(), {.url = URL("/big")}, [&](std::string_view piece) {
    // Appends, because the body may come in any number of pieces; the test fixes only their joined
    // content.
    got.append(piece);
    return Error();
  });
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  // The bytes went to the sink, so the response must not hold a second copy.
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(got, std::string(100, 'x'));

  // The same error value is returned by the sink and looked for with Is, which proves that the
  // sink's failure stays in the chain of the returned error.
  Error full = NewError("disk full");
  res = client.Stream(Context(), {.url = URL("/big")}, [&](std::string_view) { return full; });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), full)) << res.error().Message();
}

TEST_F(HTTPClientTest, FollowsRedirectsAndDropsAuthorizationOnAnotherHost) {
  struct Case {
    std::string path;
    std::string authorization;  // as /echo saw it
  };
  const Case cases[] = {
      {"/redirect-same", "Bearer secret"},
      // "localhost" is another host than "127.0.0.1", same server or not.
      {"/redirect-cross", ""},
  };
  HTTPClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Do(
        Context(),
        {.method = "GET", .url = URL(c.path), .headers = {{"Authorization", "Bearer secret"}}});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "reply to GET");
    // The headers are those of the final answer alone.
    EXPECT_EQ(res->Header("X-Hop"), "/echo");
    // The redirect answer did carry Location, so its absence shows that headers of earlier hops
    // were discarded.
    EXPECT_EQ(res->Header("Location"), "");
    auto seen = SeenAt("/echo");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Header("Authorization"), c.authorization);
    // The first hop goes to the host in the given URL and must still get the header. For
    // /redirect-cross only the second hop, to localhost, loses it.
    EXPECT_EQ(SeenAt(c.path).back().Header("Authorization"), "Bearer secret");
  }
}

TEST_F(HTTPClientTest, RefusesSchemesOtherThanHTTP) {
  HTTPClient client;
  // Covers both ways to reach a foreign scheme: asked for directly, and through a redirect from an
  // http URL. In the second case the error must still quote the URL first requested, not the ftp
  // target.
  for (const std::string& url : {std::string("ftp://127.0.0.1:1/file"), URL("/redirect-ftp")}) {
    SCOPED_TRACE(url);
    auto res = client.Do(Context(), {.url = url});
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().Message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(res.error().Message(), HasSubstr("ftp"));
  }
}

TEST_F(HTTPClientTest, TimeOutsWrapDeadlineExceeded) {
  struct Case {
    std::string name;
    // In each case one limit is 30 ms and the others are an hour or zero, so it is clear which one
    // fires. Zero must mean no limit: if it expired at once, the expected text would differ.
    Duration client_timeout;
    Duration ctx_timeout;
    std::string text;
    Duration header_timeout{0};
    bool dial = false;
  };
  const Case cases[] = {
      {"client", std::chrono::milliseconds(30), std::chrono::hours(1),
       "context deadline exceeded (client timeout exceeded)"},
      {"context", std::chrono::hours(1), std::chrono::milliseconds(30),
       "context deadline exceeded"},
      {"context without client timeout", Duration::zero(), std::chrono::milliseconds(30),
       "context deadline exceeded"},
      {"server stops answering", Duration::zero(), std::chrono::hours(1),
       "timeout awaiting response headers (nothing for 30ms)", std::chrono::milliseconds(30)},
      {"dialed server stops answering", Duration::zero(), std::chrono::hours(1),
       "timeout awaiting response headers (nothing for 30ms)", std::chrono::milliseconds(30),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClientOptions opts{.timeout = c.client_timeout, .header_timeout = c.header_timeout};
    if (c.dial) {
      // Opens an ordinary TCP connection through the dial option, so the header timeout is also
      // checked on a socket the client did not open itself.
      opts.dial = [](const Context& ctx, const std::string& address) {
        return DialTCP(ctx, address);
      };
    }
    HTTPClient client(opts);
    auto [ctx, cancel] = WithTimeout(Context(), c.ctx_timeout);
    auto res = client.Do(ctx, {.url = URL("/slow")});
    ASSERT_FALSE(res.has_value());
    // The wording depends on which limit fired, but all of them must match ErrDeadlineExceeded, so
    // callers can test for one error.
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "Get \"" + URL("/slow") + "\": " + c.text);
  }
}

TEST_F(HTTPClientTest, CancelFromAnotherThreadEndsTheRequest) {
  HTTPClient client;
  auto [ctx, cancel] = WithCancel(Context());
  // The thread gets its own copy of cancel. Waiting for entered_ places the cancellation after the
  // request has reached the handler, not during connection setup.
  std::thread canceller([&, cancel = cancel] {
    entered_.Wait();
    cancel();
  });
  auto res = client.Do(ctx, {.method = "POST", .url = URL("/slow"), .body = "x"});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "Post \"" + URL("/slow") + "\": context canceled");
}

TEST(HTTPClient, RefusedConnectionCarriesECONNREFUSED) {
  std::string addr;
  {
    // Borrows a port from the kernel and gives it back at the end of the block, which leaves an
    // address that should refuse connections.
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    addr = (*listener)->Addr();
  }  // closed: nothing listens there now
  HTTPClient client;
  auto res = client.Do(Context(), {.method = "PUT", .url = "http://" + addr + "/", .body = "x"});
  ASSERT_FALSE(res.has_value());
  // The errno must survive the wrapping, so callers can tell a refusal from other failures without
  // parsing the message.
  EXPECT_EQ(ErrnoOf(res.error()), ECONNREFUSED);
  EXPECT_EQ(res.error().Message(),
            "Put \"http://" + addr + "/\": dial tcp " + addr + ": connect: connection refused");
}

// Each dial hands the client one end of a socketpair; a thread at the other
// end reads one HTTP/1.1 request, records it and answers it.
class DialedPeers {
 public:
  ~DialedPeers() {
    // Serve reads until the client closes its end, so these joins wait for that. A client that may
    // hold connections must be destroyed first, which declaring it after the peers ensures.
    for (auto& t : threads_) t.join();
  }

  Result<int> Dial(const std::string& address) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return std::unexpected(Errno("socketpair", "", errno));
    }
    std::lock_guard lock(mu_);
    dialed_.push_back(address);
    // The closure owns the server's end and closes it when the thread is done. The other end is
    // returned as a bare descriptor, for the caller to own.
    threads_.emplace_back([this, fd = UniqueFD(sv[1])] { Serve(fd.Get()); });
    return sv[0];
  }

  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    std::string in;
    char chunk[4096];
    // Appends one read to the input. End of stream and read errors both give false, and a request
    // cut short that way is neither recorded nor answered.
    auto more = [&] {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) return false;
      in.append(chunk, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return;
    }
    size_t length = 0;
    // The match must lie before the blank line, so the same text inside a body is not taken for
    // the header. The 16 skips "Content-Length: ", and strtoul stops at the carriage return.
    // Without the header the length is 0.
    if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    }
    // The 4 is the blank line's "\r\n\r\n". A 200000-byte body needs at least 49 reads of 4096
    // bytes, less what came with the head.
    while (in.size() < head_end + 4 + length) {
      if (!more()) return;
    }
    std::string request_line = in.substr(0, in.find("\r\n"));
    std::string body = in.substr(head_end + 4, length);
    {
      std::lock_guard lock(mu_);
      // Stored before the reply is sent, so Requests() is complete once Do returns. A request
      // without a body keeps the trailing space, as in "GET /store/a HTTP/1.1 ".
      requests_.push_back(request_line + " " + body);
    }
    std::string reply = "got " + request_line;
    (void)SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                          "\r\nConnection: close\r\n\r\n" + reply);
    // Until the client closes its side.
    while (more()) {
    }
  }

  std::mutex mu_;
  std::vector<std::string> dialed_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
};

TEST(HTTPClient, DialedConnectionsCarryTheTransfer) {
  DialedPeers peers;
  HTTPClient client({.dial = [&](const Context&, const std::string& address) {
    return peers.Dial(address);
  }});
  // Nothing is contacted at this address; it only has to reach the dial function as host:port. The
  // IPv6 case below checks that the brackets are kept.
  auto get = client.Do(Context(), {.url = "http://100.64.0.9:41822/store/a"});
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "got GET /store/a HTTP/1.1");

  std::string big(200000, 'x');
  auto post =
      client.Do(Context(), {.method = "POST", .url = "http://[fd7a::5]:8080/put", .body = big});
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->body, "got POST /put HTTP/1.1");

  EXPECT_THAT(peers.Dialed(), ::testing::ElementsAre("100.64.0.9:41822", "[fd7a::5]:8080"));
  EXPECT_THAT(peers.Requests(), ::testing::ElementsAre("GET /store/a HTTP/1.1 ",
                                                       "POST /put HTTP/1.1 " + big));

  // A failed dial is the transfer's failure, in the dial's own words.
  HTTPClient failing({.dial = [](const Context&, const std::string& address) -> Result<int> {
    return std::unexpected(NewError("dial tcp " + address + ": no route to peer"));
  }});
  auto res = failing.Do(Context(), {.url = "http://100.64.0.9:41822/x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(),
            "Get \"http://100.64.0.9:41822/x\": dial tcp 100.64.0.9:41822: no route to peer");
}

TEST_F(HTTPClientTest, ReusesConnectionsOnlyWithKeepAlive) {
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    HTTPClient client({.keep_alive = keep_alive});
    // The record spans both rounds, so counting starts at its present size: 0 in the first round,
    // 3 in the second.
    size_t before = SeenAt("/echo").size();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Context(), {.url = URL("/echo")}));
    auto seen = SeenAt("/echo");
    size_t connections = 0;
    for (size_t i = before; i < seen.size(); ++i) connections += seen[i].new_connection;
    EXPECT_EQ(connections, keep_alive ? 1u : 3u);
  }
}

// Dialed connections are kept for later requests, beyond the context of
// the request that made them, up to the pool's size and age.
TEST_F(HTTPClientTest, KeepsDialedConnectionsForLaterRequests) {
  struct Case {
    std::string name;
    size_t max_idle;
    Duration idle_timeout;
    int threads;
    // Four threads need at most one connection each, and a pool of 4 can keep them all. With no
    // pool, or an age limit of 1 ns, none can be reused and each of the 60 requests dials.
    int dials;  // at most
  };
  const Case cases[] = {
      {"one after another", 8, Duration::zero(), 1, 1},
      {"from several threads", 4, Duration::zero(), 4, 4},
      {"none kept", 0, Duration::zero(), 1, 60},
      {"too old to reuse", 8, std::chrono::nanoseconds(1), 1, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> dials{0};
    std::mutex mu;
    std::set<std::string> dialed;  // local addresses of the dialed sockets
    HTTPClient client({.dial =
                           [&](const Context& ctx, const std::string& address) {
                             // The dial function runs on whichever thread makes the request, hence
                             // the atomic counter and the lock around the set.
                             ++dials;
                             auto fd = DialTCP(ctx, address);
                             if (fd) {
                               std::lock_guard lock(mu);
                               // The client's local address is what the server sees as
                               // remote_addr, which makes the two sets comparable.
                               dialed.insert(LocalAddr(*fd));
                             }
                             return fd;
                           },
                       .idle_timeout = c.idle_timeout,
                       .max_idle = c.max_idle});
    size_t before = SeenAt("/echo").size();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        // Splits 60 requests evenly: 60 for one thread, 15 each for four. A new thread count
        // should divide 60, or the total checked below is missed.
        for (int i = 0; i < 60 / c.threads; ++i) {
          auto [ctx, cancel] = WithCancel(Context());
          auto res = client.Do(ctx, {.method = "POST", .url = URL("/echo"), .body = "b"});
          if (res && res->body == "reply to POST") ++ok;
          // Ends the context under which the connection may have been dialed, before the next
          // request wants to reuse it.
          cancel();
        }
      });
    }
    // After the joins no thread touches dialed any more, so it is read below without the lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 60);
    auto seen = SeenAt("/echo");
    std::set<std::string> peers;
    int connections = 0;
    for (size_t i = before; i < seen.size(); ++i) {
      peers.insert(seen[i].remote_addr);
      connections += seen[i].new_connection;
    }
    // Every request came over a dialed connection, and every dial made one.
    // Loopback may hand a closed connection's port to the next one, so the
    // addresses are compared as sets and the connections counted by mark.
    EXPECT_EQ(peers, dialed);
    EXPECT_EQ(connections, dials.load());
    // A case with 60 allows no reuse, so its count is exact; elsewhere fewer dials than the bound
    // are fine, depending on how the threads interleave.
    if (c.dials == 60) {
      EXPECT_EQ(dials.load(), 60);
    } else {
      EXPECT_LE(dials.load(), c.dials);
    }
  }
}

TEST_F(HTTPClientTest, ServesManyThreadsAtOnce) {
  HTTPClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto res = client.Do(Context(), {.method = "POST", .url = URL("/echo"), .body = "b"});
        // Counted rather than asserted, as an ASSERT inside the lambda would leave only the
        // lambda. A failure in any thread shows as a total below 160.
        if (res && res->body == "reply to POST") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 20);
}

// HTTPS against a throwaway authority.
class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarkel-tls-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // buffer, and tmpl holds the real path only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto ca = zarkel::testing::MakeTestCA(dir_);
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = *ca;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  zarkel::testing::TestCA ca_;
};

TEST_F(HTTPSTest, TrustsOnlyTheGivenAuthority) {
  HTTPServer server([](ServerRequest&, ServerResponse& res) { res.body = "secure"; },
                    {.tls_cert_file = ca_.cert_file, .tls_key_file = ca_.key_file});
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::string port = std::to_string(SplitHostPort((*listener)->Addr())->second);
  ASSERT_FALSE(server.Start(std::move(*listener)));

  // One certificate has to be accepted for the IP address and for the name, each with a fresh
  // client.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HTTPClient trusting({.ca_file = ca_.ca_file});
    auto res = trusting.Do(Context(), {.url = "https://" + host + ":" + port + "/"});
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->body, "secure");
  }

  // This client gets no ca_file, so the server that was just accepted must now be refused.
  HTTPClient system_store;
  auto res = system_store.Do(Context(), {.url = "https://127.0.0.1:" + port + "/"});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("certificate"));
}

TEST_F(HTTPSTest, StartFailsOnFilesThatDoNotLoad) {
  struct Case {
    // Either file may be missing. In the last case both exist, but the key path names the
    // certificate.
    std::string cert, key;
  };
  const Case cases[] = {
      {dir_ + "/missing.pem", ca_.key_file},
      {ca_.cert_file, dir_ + "/missing.pem"},
      {ca_.cert_file, ca_.cert_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    HTTPServer server([](ServerRequest&, ServerResponse&) {},
                      {.tls_cert_file = c.cert, .tls_key_file = c.key});
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    // Constructing the server with bad paths reports nothing; the failure comes from Start, even
    // though the listener is valid.
    Error err = server.Start(std::move(*listener));
    EXPECT_THAT(err.Message(), StartsWith("http: loading TLS"));
  }
}

TEST(HTTP, StatusTextAndFindHeader) {
  // Codes without a known text, such as 299 and 0, give an empty string rather than a failure.
  const std::pair<int, std::string_view> texts[] = {
      {200, "OK"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {299, ""},
      {0, ""},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(StatusText(code), text) << code;

  std::vector<HTTPHeader> headers{{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(FindHeader(headers, "content-TYPE"), "text/plain");
  // Names match in any letter case and the first match wins: "X-a" fits both "X-A" and "x-a", so
  // the value is "1".
  EXPECT_EQ(FindHeader(headers, "X-a"), "1");
  EXPECT_EQ(FindHeader(headers, "X-B"), "");
}

}  // namespace
}  // namespace zarkel::base

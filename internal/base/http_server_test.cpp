/*
 * Runs the HTTP server on real loopback sockets and judges it by what a peer sees: status lines,
 * headers, exact body bytes, and whether a connection stays open, ends in order or is reset.
 * TestServer starts a server with a test's handler; RawConn dials it, sends hand-built bytes and
 * parses answers out of a buffer that carries over between reads. Handlers run on the server's
 * threads, so several tests share state with them through a mutex, or use a cancelable context as
 * a one-shot signal. Where slots matter, a cap of one connection lets a follow-up connection show
 * whether the slot came free.
 */
#include "internal/base/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/text.h"
#include "testing/listeners.h"

namespace zarkel::base {
namespace {

using ::testing::HasSubstr;

// A hand-written HTTP/1.1 client: the tests control every byte it sends.
class RawConn {
 public:
  // A status of 0 means that the connection ended, or the receive timeout struck, before a whole
  // header arrived.
  struct Reply {
    int status = 0;
    std::string reason;
    std::vector<HTTPHeader> headers;
    std::string body;
    std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
  };

  // A failed dial is recorded as a test failure but does not stop the test, since fatal assertions
  // cannot be used in a constructor.
  explicit RawConn(const std::string& addr) {
    auto fd = DialTCP(Context(), addr);
    if (!fd) {
      ADD_FAILURE() << fd.error().Message();
      return;
    }
    fd_.Reset(*fd);
    // Only against hangs when the server misbehaves; no test waits this long.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd() const { return fd_.Get(); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error here; otherwise SIGPIPE would kill the whole test process.
      ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; a zero status when the connection ended first. An
  // answer to HEAD has no body whatever its Content-Length says.
  Reply Read(bool head = false) {
    Reply r;
    size_t end;
    // The buffer may already hold this answer, or part of it, from an earlier receive, so it is
    // searched before reading more. Whatever follows the answer stays in it for the next call.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string header = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = header.find("\r\n");
    std::string status_line = header.substr(0, eol);
    // In "HTTP/1.1 200 OK" the code sits at offset 9 and the reason starts at 13. A line that
    // stops after the code has 12 characters, so the size check leaves its reason empty.
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    // eol is the end of the line before the one being parsed. The last header line has no CRLF
    // left, as the cut above removed it: find then gives npos, substr takes the rest and the loop
    // ends.
    while (eol != std::string::npos) {
      size_t start = eol + 2;
      eol = header.find("\r\n", start);
      std::string line = header.substr(start, eol == std::string::npos ? eol : eol - start);
      size_t colon = line.find(':');
      r.headers.push_back({line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1)))});
    }
    // Without Content-Length, as in a 204, the body counts as empty. Chunked answers are not
    // decoded.
    size_t length = r.Header("Content-Length").empty()
                        ? 0
                        : std::stoul(std::string(r.Header("Content-Length")));
    // Without this a HEAD answer announcing 5 bytes would keep the loop below waiting for a body
    // that does not come.
    if (head) length = 0;
    // If the connection ends early the body is just what arrived, with the status kept; substr and
    // erase both stop at the end of the buffer. The test of a too short file depends on this.
    while (buf_.size() < length) {
      if (!Fill()) break;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Reads until the server ends the connection: 0 for an orderly end, else
  // the errno of the failed read (ECONNRESET for a reset).
  int ReadToEnd() {
    // Reads past buf_ straight from the socket and throws the data away, so it tells how the
    // connection ended and not what came before. A server that keeps it open shows up as the
    // receive timeout's errno, which is not 0.
    for (;;) {
      char chunk[4096];
      ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR) return errno;
    }
  }

 private:
  // An orderly end, an error and a timeout all give false; a test that must tell them apart calls
  // ReadToEnd afterwards.
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  UniqueFD fd_;
  // Bytes received but not yet returned by Read.
  std::string buf_;
};

// A server on a loopback port of its own.
struct TestServer {
  // Port 0 lets the kernel pick a free port. The address has to be read before the listener is
  // moved into Start. Locals that a handler captures by reference belong before the TestServer in
  // a test: destruction runs in reverse, so the server's threads end before those locals go.
  explicit TestServer(HTTPHandler handler, HTTPServerOptions options = {})
      : server(std::move(handler), std::move(options)) {
    auto listener = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    addr = (*listener)->Addr();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the start
    // succeeded.
    EXPECT_FALSE(server.Start(std::move(*listener)));
  }
  HTTPServer server;
  std::string addr;
};

// Linux lists one directory entry per live thread of the process here.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(HTTPServer, AnswersAsTheHandlerSays) {
  TestServer s([](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/hello") {
      res.SetHeader("X-Greeting", "first");
      // Differs from the line above only in case and must replace its value: the test later counts
      // exactly one such header, holding "second".
      res.SetHeader("x-greeting", "second");
      res.body = "hello";
    } else if (req.path == "/echo") {
      res.body =
          req.method + " " + req.path + " ?" + req.query + " " + std::string(req.Header("x-probe"));
    } else if (req.path == "/teapot") {
      res.status = 418;
      res.body = "short and stout";
    } else if (req.path == "/nothing") {
      res.status = 204;
      // A 204 has no body, so the server must drop this one and send no Content-Length either.
      res.body = "dropped";
    } else if (req.path == "/odd") {
      // A code with no standard reason phrase, for which the server builds "status code 599".
      res.status = 599;
    } else {
      res.status = 404;
    }
  });

  struct Case {
    std::string request;
    bool head;
    int status;
    std::string reason;
    std::string header;  // "Name: value" expected in the answer, or absent with "!"
    std::string body;
  };
  // The requests lack the closing empty line, which is sent along with the Host header below. The
  // echo body "GET /echo ?a=1&b=2 yes" is 3+1+5+1+8+1+3 = 22 bytes, the expected Content-Length.
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\n", false, 200, "OK", "X-Greeting: second", "hello"},
      {"HEAD /hello HTTP/1.1\r\n", true, 200, "OK", "Content-Length: 5", ""},
      {"GET /echo?a=1&b=2 HTTP/1.1\r\nX-Probe: yes\r\n", false, 200, "OK", "Content-Length: 22",
       "GET /echo ?a=1&b=2 yes"},
      {"POST /teapot HTTP/1.1\r\nContent-Length: 0\r\n", false, 418, "I'm a teapot",
       "Content-Length: 15", "short and stout"},
      {"GET /nothing HTTP/1.1\r\n", false, 204, "No Content", "!Content-Length", ""},
      {"GET /odd HTTP/1.1\r\n", false, 599, "status code 599", "Content-Length: 0", ""},
      {"GET /missing HTTP/1.1\r\n", false, 404, "Not Found", "Content-Length: 0", ""},
      {"GARBAGE\r\n", false, 400, "Bad Request", "Connection: close", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(s.addr);
    conn.Send(c.request + "Host: test\r\n\r\n");
    auto r = conn.Read(c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.body, c.body);
    if (c.header.starts_with("!")) {
      EXPECT_EQ(r.Header(c.header.substr(1)), "");
    } else {
      size_t colon = c.header.find(": ");
      EXPECT_EQ(r.Header(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    if (c.status == 200) {
      EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                              [](const auto& h) { return EqualFold(h.name, "X-Greeting"); }),
                c.request.find("/hello") != std::string::npos ? 1 : 0);
    }
    // A request that could not be parsed ends its connection, so there is nothing to follow up.
    if (c.status == 400) continue;
    // The answer's framing was exact: the next request on the connection
    // gets its own answer.
    conn.Send("GET /echo HTTP/1.1\r\nHost: test\r\n\r\n");
    // Empty query and no X-Probe, hence the trailing space. Stray bytes of the previous answer,
    // such as a body sent for HEAD or 204, would be parsed first and break this.
    EXPECT_EQ(conn.Read().body, "GET /echo ? ");
  }
}

TEST(HTTPServer, KeepsConnectionsAliveByTheRules) {
  std::mutex mu;
  std::vector<int> fds;
  TestServer s([&](ServerRequest& req, ServerResponse& res) {
    // Each connection has a thread of its own, so handler calls may overlap.
    std::lock_guard lock(mu);
    fds.push_back(req.fd);
    res.close = req.path == "/close";
    res.body = "ok";
  });

  struct Case {
    std::string request;
    bool stays_open;
    std::string connection;  // the answer's Connection header
  };
  // HTTP/1.1 stays open unless told otherwise, so its answer needs no Connection header. HTTP/1.0
  // closes by default, and a client that asks for keep-alive must be told that it was granted.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", false, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(s.addr);
    conn.Send(c.request);
    auto r = conn.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), c.connection);
    if (c.stays_open) {
      conn.Send(c.request);
      EXPECT_EQ(conn.Read().body, "ok");
    } else {
      EXPECT_EQ(conn.ReadToEnd(), 0);
    }
  }
  std::lock_guard lock(mu);
  // Two requests of the first case came over one connection.
  ASSERT_GE(fds.size(), 2u);
  EXPECT_EQ(fds[0], fds[1]);
}

TEST(HTTPServer, ReadsBodiesWithinTheHandlersLimit) {
  TestServer s([](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/ignore") return;
    // The query carries the limit: "/?10" allows 10 bytes.
    size_t limit = std::stoul(req.query);
    auto body = req.ReadBody(limit);
    // The second read must repeat the first one's outcome, whether that was the body or the
    // failure.
    auto again = req.ReadBody(limit);
    EXPECT_EQ(body.has_value(), again.has_value());
    if (!body) {
      EXPECT_TRUE(Is(body.error(), ErrBodyTooLarge));
      EXPECT_TRUE(Is(again.error(), ErrBodyTooLarge));
      res.status = 413;
      res.body = body.error().Message();
      return;
    }
    EXPECT_EQ(*body, *again);
    res.body = "got " + *body;
  });

  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool stays_open;
  };
  // Chunks of 5 and 6 bytes make "hello world", 11 in all: a limit of 11 just fits, while 8 is
  // passed in the second chunk.
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const Case cases[] = {
      {"length within", "POST /?10 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "got hello",
       true},
      {"length at limit", "POST /?5 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "got hello",
       true},
      {"no body", "GET /?0 HTTP/1.1\r\n\r\n", 200, "got ", true},
      {"chunked within", "POST /?11 HTTP/1.1\r\n" + chunked, 200, "got hello world", true},
      {"length over", "POST /?10 HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       413, "http: request body too large", false},
      {"chunked over", "POST /?8 HTTP/1.1\r\n" + chunked, 413, "http: request body too large",
       false},
      {"unread small body is dropped", "POST /ignore HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       200, "", true},
      {"unread chunked body is dropped", "POST /ignore HTTP/1.1\r\n" + chunked, 200, "", true},
      {"unread huge body closes", "POST /ignore HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 200,
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.addr);
    conn.Send(c.request);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.stays_open) {
      // Body bytes left unread on the connection would be taken for the start of this request.
      conn.Send("POST /?3 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
      EXPECT_EQ(conn.Read().body, "got abc");
    } else {
      EXPECT_EQ(r.Header("Connection"), "close");
      // Linux sends a reset when a socket is closed with received data still unread, and that can
      // destroy an answer on its way. An orderly end after the 100 byte body therefore needs the
      // server to take in the excess first. The huge body is announced but not sent, so the server
      // must close without waiting for it.
      EXPECT_EQ(conn.ReadToEnd(), 0);
    }
  }
}

TEST(HTTPServer, StreamsBodiesInPiecesAndAnswersFromFiles) {
  char path[] = "/tmp/zkl-http-XXXXXX";
  UniqueFD file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  // 200010 bytes: ten distinct digits to show where a read began, then filler too long for one
  // small read.
  const std::string content = "0123456789" + std::string(200000, 'f');
  ASSERT_EQ(WriteAll(file.Get(), content), 0);
  TestServer s([&](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/file") {
      // The response owns and closes the duplicate, so the test's descriptor lives on for later
      // requests. The two share one file offset, which the write above left at the end; without
      // the seek back to 0 nothing would be sent. Overlapping file requests would disturb each
      // other's offset, so the test sends them one after another.
      res.body_file.Reset(::dup(file.Get()));
      ::lseek(res.body_file.Get(), 0, SEEK_SET);
      res.body_file_size = std::stoul(req.query);
      return;
    }
    std::string got;
    auto err = req.ReadBodyTo(std::stoul(req.query), [&](std::string_view part) {
      got.append(part);
      return Error();
    });
    if (!err) {
      // Streamed parts are not kept, so a second read must fail even after a first one that
      // succeeded.
      EXPECT_TRUE(req.ReadBodyTo(1, [](std::string_view) { return Error(); }));
    }
    res.status = err ? 413 : 200;
    res.body = err ? err.Message() : got;
  });
  RawConn conn(s.addr);
  conn.Send("POST /?300000 HTTP/1.1\r\nContent-Length: 200010\r\n\r\n" + content);
  auto r = conn.Read();
  EXPECT_EQ(r.status, 200);
  // EXPECT_TRUE keeps a mismatch from printing 200010 bytes twice.
  EXPECT_TRUE(r.body == content);
  conn.Send("POST /?11 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(conn.Read().body, "abc");
  conn.Send(
      "POST /?11 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
      "6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(conn.Read().body, "hello world");
  conn.Send("GET /file?200010 HTTP/1.1\r\n\r\n");
  r = conn.Read();
  EXPECT_EQ(r.Header("Content-Length"), "200010");
  EXPECT_TRUE(r.body == content);
  conn.Send("HEAD /file?10 HTTP/1.1\r\n\r\n");
  r = conn.Read(true);
  EXPECT_EQ(r.Header("Content-Length"), "10");
  conn.Send("GET /file?5 HTTP/1.1\r\n\r\n");
  // Bytes sent by mistake for the HEAD request would turn up here ahead of this answer.
  EXPECT_EQ(conn.Read().body, "01234");

  RawConn over(s.addr);
  over.Send(
      "POST /?8 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
      "6\r\n world\r\n0\r\n\r\n");
  r = over.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "http: request body too large");
  // A file shorter than announced cuts the connection.
  RawConn short_file(s.addr);
  short_file.Send("GET /file?300000 HTTP/1.1\r\n\r\n");
  // 300000 bytes are announced and 200010 exist. The status has gone out by the time the file runs
  // dry, so the cut is all that tells the client.
  EXPECT_EQ(short_file.Read().status, 200);
  EXPECT_EQ(short_file.ReadToEnd(), 0);
}

TEST(HTTPServer, ClosesConnectionsThatDoNotSendAHeaderInTime) {
  int calls = 0;
  TestServer s([&](ServerRequest&, ServerResponse&) { ++calls; },
               {.header_timeout = std::chrono::milliseconds(100)});

  RawConn half(s.addr);
  // The empty line that ends a header is missing, so this request stays incomplete until the time
  // limit.
  half.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_EQ(half.ReadToEnd(), 0);

  // On a kept-alive connection the time counts from the previous answer.
  RawConn idle(s.addr);
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_EQ(idle.ReadToEnd(), 0);
  // The one call is the idle connection's request; the half header did not reach the handler.
  EXPECT_EQ(calls, 1);
}

// The status of the answer to request on a new connection: 503 when the
// server is at its cap.
int StatusOnNewConn(const std::string& addr, std::string_view request) {
  RawConn conn(addr);
  conn.Send(request);
  return conn.Read().status;
}

TEST(HTTPServer, EndsStalledBodyReadsAndFreesTheirSlot) {
  // The 1024 byte limit is far above the announced 10, so a failed read here comes from the stall
  // and not from the size.
  TestServer s([](ServerRequest& req,
                  ServerResponse& res) { res.status = req.ReadBody(1 << 10) ? 200 : 400; },
               {.body_read_timeout = std::chrono::milliseconds(100), .max_connections = 1});
  RawConn stalled(s.addr);
  stalled.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  // A stalled body fails ReadBody, but the handler still gets its answer out before the connection
  // ends.
  EXPECT_EQ(stalled.Read().status, 400);
  EXPECT_EQ(stalled.ReadToEnd(), 0);

  // With a cap of 1, a 200 instead of a 503 shows that the stalled connection's slot was given
  // back by the time its client saw the end.
  EXPECT_EQ(StatusOnNewConn(s.addr, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"),
            200);
}

TEST(HTTPServer, ResetsClientsThatStopTakingTheAnswer) {
  TestServer s(
      [](ServerRequest& req, ServerResponse& res) {
        // 64 MiB, more than the socket buffers on both sides are expected to hold, so the write
        // has to block.
        if (req.path == "/big") res.body.assign(64 << 20, 'x');
      },
      {.write_timeout = std::chrono::milliseconds(100), .max_connections = 1});
  RawConn stalled(s.addr);
  stalled.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // Never read: the answer fills both sides' buffers and stalls.
  pollfd p{.fd = stalled.fd(), .events = POLLRDHUP, .revents = 0};
  // POLLIN is left out because the first bytes of the answer would end the wait at once. POLLERR
  // and POLLHUP are reported without being asked for; an orderly close by the server alone would
  // show up as POLLRDHUP without them.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_NE(p.revents & (POLLERR | POLLHUP), 0);

  EXPECT_EQ(StatusOnNewConn(s.addr, "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), 200);
}

TEST(HTTPServer, RefusesConnectionsOverTheCapUntilOneEnds) {
  TestServer s([](ServerRequest&, ServerResponse&) {}, {.max_connections = 1});
  RawConn first(s.addr);
  first.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // Waiting for the answer makes sure that the first connection holds the slot before the second
  // one dials.
  EXPECT_EQ(first.Read().status, 200);

  RawConn second(s.addr);
  // Nothing was sent: the refusal comes on connecting, without waiting for a request.
  EXPECT_EQ(second.Read().status, 503);
  EXPECT_EQ(second.ReadToEnd(), 0);

  first.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first.Read().status, 200);
  // The end must be seen before dialing again, or the new connection could still meet the full
  // cap.
  EXPECT_EQ(first.ReadToEnd(), 0);
  EXPECT_EQ(StatusOnNewConn(s.addr, "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), 200);
}

TEST(HTTPServer, RejectsHeadersOverTheLimit) {
  TestServer s([](ServerRequest&, ServerResponse&) {}, {.max_header_bytes = 256});
  RawConn conn(s.addr);
  conn.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(1000, 'b') + "\r\n\r\n");
  EXPECT_EQ(conn.Read().status, 431);
  EXPECT_EQ(conn.ReadToEnd(), 0);
}

TEST(HTTPServer, ResetDropsTheConnectionWithoutAnAnswer) {
  TestServer s([](ServerRequest&, ServerResponse& res) { res.reset = true; });
  RawConn conn(s.addr);
  conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // ReadToEnd gives 0 for an orderly close, so this tells a real reset from one.
  EXPECT_EQ(conn.ReadToEnd(), ECONNRESET);
}

TEST(HTTPServer, HandlerExceptionBecomes500AndIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  TestServer s([](ServerRequest&, ServerResponse&) { throw std::runtime_error("boom"); },
               {.logf = Logf([&](std::string_view line) {
                  std::lock_guard lock(mu);
                  lines.emplace_back(line);
                })});
  RawConn conn(s.addr);
  conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.Read().status, 500);
  // The log is read after the connection's end, so the line has to be written before the server
  // closes it.
  EXPECT_EQ(conn.ReadToEnd(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("boom"));
}

TEST(HTTPServer, ShutdownLetsRunningRequestsFinishWithinGrace) {
  // Both contexts serve as signals: calling the second half ends the first, and Wait returns. One
  // tells the test that the handler runs, the other lets the handler go on.
  auto [entered, enter] = WithCancel(Context());
  auto [released, release] = WithCancel(Context());
  TestServer s([&, enter = enter](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/slow") {
      enter();
      released.Wait();
      // "done" needs a context that is still live, so shutting down must not cancel running
      // requests while grace lasts.
      res.body = req.ctx.Err() ? "cut" : "done";
    }
  });
  RawConn busy(s.addr);
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Shutting down before the handler runs could close this connection as an idle one.
  entered.Wait();
  // An idle kept-alive connection: the server has taken it and waits for
  // its next request.
  RawConn idle(s.addr);
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);

  // Shutdown blocks until the running request ends, and this thread is the one that releases it,
  // so it needs a thread of its own.
  std::thread stopper([&] { s.server.Shutdown(std::chrono::seconds(30)); });
  // Idle connections go at once, while the running request goes on.
  EXPECT_EQ(idle.ReadToEnd(), 0);
  // Released after the idle connection has ended, which proves that the request was still running
  // once the shutdown had begun.
  release();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  // The client did not ask for this; the server announces that it will take no further request.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(busy.ReadToEnd(), 0);
  // From here the shutdown is complete, so the dial below must be refused.
  stopper.join();

  // The port is no longer served.
  auto fd = DialTCP(Context(), s.addr);
  EXPECT_FALSE(fd.has_value());
  if (fd) ::close(*fd);
}

TEST(HTTPServer, ShutdownCutsRequestsThatOutliveGrace) {
  auto [entered, enter] = WithCancel(Context());
  std::mutex mu;
  Error seen;
  TestServer s([&, enter = enter](ServerRequest& req, ServerResponse&) {
    enter();
    // Bounded only against a broken server; the cut comes long before.
    req.ctx.Wait(std::chrono::seconds(30));
    std::lock_guard lock(mu);
    seen = req.ctx.Err();
  });
  RawConn conn(s.addr);
  conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.Wait();
  // Returns once the server's threads have ended, so the handler has stored its error by then. The
  // 20 ms grace is far below the handler's 30 s wait.
  s.server.Shutdown(std::chrono::milliseconds(20));
  std::lock_guard lock(mu);
  // Had the wait simply run out, the error would be empty.
  EXPECT_TRUE(Is(seen, ErrCanceled)) << seen.Message();
  int end = conn.ReadToEnd();
  // The cut may reach the client as an orderly end or as a reset; a timeout or another error is a
  // failure.
  EXPECT_TRUE(end == 0 || end == ECONNRESET) << std::strerror(end);
  s.server.Shutdown(std::chrono::milliseconds(20));  // again: nothing left to do
}

// A listener that fails for good ends Done with its failure, while the
// connections already taken are served on until Shutdown; a passing
// shortage of descriptors does not.
TEST(HTTPServer, DoneReportsTheEndOfTheListener) {
  struct Case {
    std::string name;
    std::vector<Error> first;  // failures of the first accepts
    Error breaks;              // the failure the listener breaks with, if any
  };
  // EMFILE fails one accept and must be retried. The other two break the listener after a
  // connection has been taken, one with a plain error and one with an errno.
  const Case cases[] = {
      {"passing shortage", {Errno("accept tcp", "", EMFILE)}, {}},
      {"closed under it", {}, ErrClosed},
      {"shut down under it", {}, Errno("accept tcp", "127.0.0.1:1", EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server([](ServerRequest&, ServerResponse& res) { res.body = "hi"; });
    auto real = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(real);
    std::string addr = (*real)->Addr();
    auto owned = std::make_unique<testing::BreakableListener>(std::move(*real), c.first);
    // Taken before the listener moves into the server, as the test has no other way to reach it
    // afterwards.
    auto breaker = owned->Breaker();
    ASSERT_FALSE(server.Start(std::move(owned)));

    RawConn conn(addr);
    conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    // In the first case this also shows that accepting went on after the EMFILE failure.
    EXPECT_EQ(conn.Read().body, "hi");
    if (!c.breaks) {
      EXPECT_FALSE(server.Done().Done());
      server.Shutdown(Duration::zero());
      EXPECT_TRUE(Is(server.Done().Err(), ErrCanceled)) << server.Done().Err();
      continue;
    }
    breaker->Break(c.breaks);
    // Bounded only against a broken server.
    ASSERT_TRUE(server.Done().Wait(std::chrono::seconds(10)));
    Error end = server.Done().Err();
    EXPECT_TRUE(Is(end, c.breaks)) << end;
    // The server wraps the failure in a message of its own; both the error's identity and its
    // errno, EINVAL in the last case, must survive that.
    EXPECT_EQ(ErrnoOf(end), ErrnoOf(c.breaks)) << end;
    EXPECT_THAT(end.Message(), HasSubstr("http: no longer accepting connections: "));
    // Sent on the connection taken before the break, which must still be served.
    conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.Read().body, "hi");
    server.Shutdown(Duration::zero());
    // The first cause stays: a later Shutdown must not replace it with the canceled error.
    EXPECT_TRUE(Is(server.Done().Err(), c.breaks)) << server.Done().Err();
  }
}

TEST(HTTPServer, LeavesNoThreadBehind) {
  // The process-wide deadline thread starts with the first deadline.
  auto warm = WithTimeout(Context(), std::chrono::hours(1));
  size_t before = ThreadCount();
  {
    auto [entered, enter] = WithCancel(Context());
    TestServer s([&, enter = enter](ServerRequest& req, ServerResponse&) {
      if (req.path == "/wait") {
        enter();
        req.ctx.Wait(std::chrono::seconds(30));
      }
    });
    // Three threads blocked in different places: in a handler, between two requests, and in the
    // middle of a header. Stopping has to wake all of them.
    RawConn busy(s.addr), idle(s.addr), half(s.addr);
    busy.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
    idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(idle.Read().status, 200);
    half.Send("GET / HTTP/1.1\r\n");
    entered.Wait();
    // Shows that the count does see the server's threads; otherwise the equality at the end would
    // prove nothing.
    EXPECT_GT(ThreadCount(), before);
  }  // the destructor shuts down without grace
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace zarkel::base

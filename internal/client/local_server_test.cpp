// The local API server: the guard, the router, body caps, the caller check
// and the WebSocket hand-over, spoken to byte by byte over loopback.
#include "internal/client/local_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/caller.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;

// The status stays 0 when no answer could be parsed, which no case expects, so a lost connection
// shows up as a failed status check.
struct Reply {
  int status = 0;
  std::vector<base::HTTPHeader> headers;
  std::string body;
  std::string_view Header(std::string_view name) const { return base::FindHeader(headers, name); }
};

// Splits a whole answer (the server closed after it) into its parts.
Reply ParseReply(std::string_view raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long: the version and a space take offsets 0 to 8, and the
  // three digits start at offset 9. Anything shorter, or without the blank line that ends the
  // headers, gives the empty Reply.
  if (raw.size() < 12 || end == std::string_view::npos) return r;
  r.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, end);
  size_t eol = head.find("\r\n");
  // Here eol is the line break before the next header, so the loop starts behind the status line.
  // The head was cut before the blank line, which leaves the last header without a line break: its
  // search yields npos, the rest of the head is taken as that line, and the loop ends.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    auto line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = line.find(':');
    r.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  // The body is kept as it came: a chunked answer would still hold its chunk sizes.
  r.body = std::string(raw.substr(end + 4));
  return r;
}

// Sends the bytes and reads until the server closes. The socket stays open
// for writing meanwhile: a client that hangs up ends its request.
Reply Exchange(const std::string& addr, std::string_view request) {
  // ADD_FAILURE is used since the ASSERT macros only work in functions that return void. The test
  // goes on with a Reply whose status is 0.
  auto fd = base::DialTCP(base::Context(), addr);
  if (!fd) {
    ADD_FAILURE() << fd.error();
    return {};
  }
  base::UniqueFD conn(*fd);
  // When the timeout strikes, recv fails with an errno other than EINTR, the read loop ends, and
  // whatever has arrived by then is parsed.
  timeval tv{.tv_sec = 20, .tv_usec = 0};  // only against a hanging server
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!request.empty()) {
    ssize_t n = ::send(conn.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a socket with a timeout does not restart
    // A failed send ends only the sending. The server may refuse a request and close before it has
    // taken the whole body, and its answer can still be there to read.
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string raw;
  char buf[8192];
  ssize_t n;
  // An interrupted recv keeps the loop going with n at -1, so the append below has to check for a
  // positive count. Signals are to be expected here, as the stack traces interrupt this thread
  // too.
  while ((n = ::recv(conn.Get(), buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  return ParseReply(raw);
}

// The field order matters: the tables below fill this by position, as in {"POST", "/up", "",
// {kJSON}}, where the empty third value is the host and selects the server's own address.
struct Request {
  std::string method = "GET";
  std::string target = "/status";
  std::string host;  // the server's own address when empty
  std::vector<base::HTTPHeader> headers;
  std::string body;
  bool chunked = false;
};

std::string Raw(const Request& r, const std::string& addr) {
  // "Connection: close" makes the server end the connection after its answer, which is what
  // Exchange waits for. A host of "-" sends the Host header with an empty value, as an empty
  // string already stands for the default.
  std::string out =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", r.method, r.target,
                  r.host.empty()  ? addr
                  : r.host == "-" ? ""
                                  : r.host);
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // The body goes out in two chunks, so the server has to join them: the 14 bytes of
    // {"NAME":"dev"} become two chunks of 7. A body of one byte has an empty first half, which
    // must be skipped, because a chunk of size 0 ends the body.
    size_t half = r.body.size() / 2;
    for (auto part :
         {std::string_view(r.body).substr(0, half), std::string_view(r.body).substr(half)}) {
      if (!part.empty()) out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
  }
  // An empty body still gets "Content-Length: 0" for methods other than GET and HEAD, so the
  // server knows that nothing follows.
  if (r.method != "GET" && r.method != "HEAD")
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  return out + "\r\n" + r.body;
}

const base::HTTPHeader kJSON{"Content-Type", "application/json"};

// The routes of a daemon that nobody logged in to and that was not started:
// every refusal is visible without a control server.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.STUNServers = std::vector<std::string>{};
    cfg.SkipNetcfg = true;
    cfg.DefaultServerURL = "http://127.0.0.1:1";  // nothing listens there
    d_ = std::make_unique<Daemon>(std::nullopt, cfg);
    // Port 0 lets the kernel pick a free port, so tests can run side by side. The real address is
    // read back from the server below.
    auto srv = newLocalServer(*d_, "127.0.0.1:0");
    ASSERT_TRUE(srv) << srv.error();
    srv_ = std::move(*srv);
    addr_ = srv_->Addr();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no server to close.
    if (srv_) srv_->Close();
  }

  // Declared before srv_ and therefore destroyed after it: the server's routes hold a reference to
  // this daemon.
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<LocalServer> srv_;
  std::string addr_;
};

std::string ErrorBody(std::string_view text) {
  // Doubled braces are fmt's escape for single ones, so the text x gives {"error":"x"} and a
  // newline. The text is not escaped for JSON, so it must not contain quotes or backslashes.
  return fmt::format(R"({{"error":"{}"}})", text) + "\n";
}

// Stack traces taken over and over signal every thread, the server's and
// this test's own: no request loses its answer meanwhile.
TEST_F(LocalServerTest, EveryRequestAnsweredWhileStacksAreTaken) {
  std::atomic<bool> done{false};
  // The tracer runs without a pause, so that signals can hit a server thread at any point of
  // accepting, reading or answering.
  std::thread tracer([&] {
    while (!done.load()) (void)Stacks();
  });
  for (int i = 0; i < 100; i++) {
    Reply r = Exchange(addr_, Raw({}, addr_));
    ASSERT_EQ(r.status, 200) << "request " << i;
    Reply s = Exchange(addr_, Raw({.target = "/debug/stacks"}, addr_));
    ASSERT_EQ(s.status, 200) << "request " << i;
    EXPECT_NE(s.body.find("\nthread "), std::string::npos) << s.body;
  }
  done.store(true);
  tracer.join();
}

// The cases also pin the order of the checks. A bad Host is answered 403 even when the content
// type is wrong as well, and a wrong content type is answered 415 even when the path does not
// exist. Only requests that pass both reach the router's 404 and 405, and a 409 or 502 with the
// daemon's own message shows that the handler ran.
TEST_F(LocalServerTest, GuardRouterAndBodies) {
  const std::string not_logged_in = ErrorBody(errNotLoggedIn.Message());
  const std::string forbidden = "forbidden\n", not_json = "requests must be JSON\n";
  const std::string invalid = ErrorBody("invalid JSON");
  // An object that ends inside the 4 KiB cap, whatever follows it.
  const std::string early = R"({"name":"dev"})" + std::string(5000, 'x');
  // This body is 9 + 5000 + 2 = 5011 bytes, so its closing quote lies past the 4096 bytes that are
  // read, and what is left is not a whole JSON value. In the body above the object is complete
  // after 14 bytes.
  const std::string too_long = R"({"name":")" + std::string(5000, 'a') + R"("})";
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;  // not checked when empty
    // Not checked when null.
    const char* content_type = nullptr;
  };
  // The login case sends 10 + 10000 + 2 = 10012 bytes, more than the 4 KiB that /rename takes but
  // less than login's 16 KiB. Its 502 means that the body was decoded and the login itself failed;
  // under the smaller cap it would be a 400. The chunked rename also spells its key in capitals,
  // so it covers the matching of names without regard to case.
  const Case cases[] = {
      {"status", {}, 200, "", "application/json"},
      {"localhost", {.host = "localhost:41821"}, 200},
      {"localhost in capitals", {.host = "LocalHost"}, 200},
      {"IPv6 loopback", {.host = "[::1]:41821"}, 200},
      {"IPv6 loopback without port", {.host = "[::1]"}, 200},
      {"other loopback address", {.host = "127.8.9.10"}, 200},
      {"any address", {.host = "0.0.0.0:41821"}, 403, forbidden, "text/plain; charset=utf-8"},
      {"private address", {.host = "192.168.1.5:41821"}, 403, forbidden},
      {"other host name", {.host = "example.com"}, 403, forbidden},
      {"empty host", {.host = "-"}, 403, forbidden},
      {"http origin", {.headers = {{"Origin", "HTTP://127.0.0.1:9"}}}, 200},
      {"localhost origin with slash", {.headers = {{"Origin", "http://localhost/"}}}, 200},
      {"IPv6 origin", {.headers = {{"Origin", "http://[::1]:5"}}}, 200},
      {"https origin", {.headers = {{"Origin", "https://127.0.0.1"}}}, 403, forbidden},
      {"origin with path", {.headers = {{"Origin", "http://127.0.0.1/x"}}}, 403, forbidden},
      {"origin with query", {.headers = {{"Origin", "http://127.0.0.1/?a=1"}}}, 403, forbidden},
      {"origin with user", {.headers = {{"Origin", "http://u@127.0.0.1"}}}, 403, forbidden},
      {"remote origin", {.headers = {{"Origin", "http://10.0.0.1"}}}, 403, forbidden},
      {"null origin", {.headers = {{"Origin", "null"}}}, 403, forbidden},
      {"JSON with charset",
       {"POST", "/up", "", {{"Content-Type", "application/json; charset=utf-8"}}},
       409,
       not_logged_in,
       "application/json"},
      {"JSON in mixed case",
       {"POST", "/up", "", {{"Content-Type", "Application/JSON"}}},
       409,
       not_logged_in},
      {"text",
       {"POST", "/up", "", {{"Content-Type", "text/plain"}}},
       415,
       not_json,
       "text/plain; charset=utf-8"},
      {"no content type", {"POST", "/up"}, 415, not_json},
      {"unparsable content type",
       {"POST", "/up", "", {{"Content-Type", "application/json; ="}}},
       415,
       not_json},
      {"text to no path",
       {"POST", "/no-such-path", "", {{"Content-Type", "text/plain"}}},
       415,
       not_json},
      {"both refusals", {"POST", "/up", "evil.example"}, 403, forbidden},
      {"options", {"OPTIONS", "/status"}, 415, not_json},
      {"head", {"HEAD", "/status"}, 200, ""},
      {"post to a GET route", {"POST", "/status", "", {kJSON}}, 405, "Method Not Allowed\n"},
      {"post to no path", {"POST", "/no-such-path", "", {kJSON}}, 405, "Method Not Allowed\n"},
      {"get of no path", {"GET", "/no-such-path"}, 404, "404 page not found\n"},
      {"stacks", {"GET", "/debug/stacks"}, 200, "", "text/plain; charset=utf-8"},
      {"rename reaches the daemon",
       {"POST", "/rename", "", {kJSON}, R"({"name":"dev"})"},
       502,
       not_logged_in},
      {"chunked body",
       {"POST", "/rename", "", {kJSON}, R"({"NAME":"dev"})", true},
       502,
       not_logged_in},
      {"value ends inside the cap", {"POST", "/rename", "", {kJSON}, early}, 502, not_logged_in},
      {"value runs past the cap", {"POST", "/rename", "", {kJSON}, too_long}, 400, invalid},
      {"chunked past the cap", {"POST", "/rename", "", {kJSON}, too_long, true}, 400, invalid},
      {"login cap is 16 KiB",
       {"POST", "/login", "", {kJSON}, R"({"email":")" + std::string(10000, 'a') + R"("})"},
       502},
      // Half a surrogate pair is read as U+FFFD, as everywhere else.
      {"lone surrogate", {"POST", "/rename", "", {kJSON}, R"({"name":"a\ud800b"})"}, 502,
       not_logged_in},
      {"empty body", {"POST", "/rename", "", {kJSON}}, 400, invalid},
      {"not JSON", {"POST", "/rename", "", {kJSON}, "{"}, 400, invalid},
      {"wrong type", {"POST", "/rename", "", {kJSON}, R"({"name":5})"}, 400, invalid},
      {"not an object", {"POST", "/rename", "", {kJSON}, "[1]"}, 400, invalid},
      {"login with a number", {"POST", "/login", "", {kJSON}, R"({"server_url":1})"}, 400, invalid},
      // Shared programs, shared folders and the updater.
      {"share a program",
       {"POST", "/services/add", "", {kJSON}, R"({"name":"web","port":80})"},
       409,
       not_logged_in},
      {"stop sharing", {"POST", "/services/remove", "", {kJSON}, R"({"port":80})"}, 409,
       not_logged_in},
      {"shared folders",
       {"POST", "/fileshare", "", {kJSON}, R"({"enabled":true})"},
       409,
       ErrorBody("shared folders over VELDOR Vrin are set up on Windows PCs")},
      {"shared folders, not JSON", {"POST", "/fileshare", "", {kJSON}, "on"}, 400, invalid},
      {"update status", {"GET", "/update"}, 200, "", "application/json"},
      {"automatic update", {"POST", "/update/auto", "", {kJSON}, R"({"auto":true})"}, 409,
       not_logged_in},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a connection of its own, so a refused or half-read request cannot disturb
    // the next one.
    Reply r = Exchange(addr_, Raw(c.req, addr_));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.content_type) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    // Both refusals are plain text, and the header keeps a browser from guessing another type for
    // them.
    if (c.status == 403 || c.status == 415) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      // Each 405 in this table is a POST to a path that only answers GET, and a GET route serves
      // HEAD as well.
      EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
    }
    // HEAD is left out because it announces the JSON type but carries no body. For the others the
    // check covers the end of the object and the newline after it.
    if (r.Header("Content-Type") == "application/json" && c.req.method != "HEAD") {
      EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    }
    if (c.req.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
  }
  // A failed check answers its error with the status it recorded.
  Reply check = Exchange(addr_, Raw({"POST", "/update/check", "", {kJSON}}, addr_));
  EXPECT_EQ(check.status, 502);
  auto answer = base::json::Parse(check.body);
  ASSERT_TRUE(answer) << check.body;
  EXPECT_NE((*answer)["error"].get<std::string>().find("connection refused"), std::string::npos);
  // The same text appears twice in one answer: at the top as this request's error and under
  // "update" as the recorded state.
  EXPECT_EQ((*answer)["update"]["error"], (*answer)["error"]);

  // Nothing above changed the daemon.
  Status st = d_->GetStatus();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_EQ(st.State, "needs_login");
}

TEST(LocalServerListen, OnlyLoopback) {
  Config cfg;
  cfg.STUNServers = std::vector<std::string>{};
  Daemon d(std::nullopt, cfg);
  // These are the IPv4 wildcard, an address from the range reserved for documentation, and the
  // IPv6 wildcard. The address is checked before the server tries to listen, so the message is
  // about loopback and not about a failed bind.
  for (std::string addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0"}) {
    SCOPED_TRACE(addr);
    auto srv = newLocalServer(d, addr);
    ASSERT_FALSE(srv);
    EXPECT_EQ(srv.error().Message(),
              fmt::format("local API address {} is not a loopback address", base::Quote(addr)));
  }
  auto srv = newLocalServer(d, "localhost:0");
  ASSERT_TRUE(srv) << srv.error();
  EXPECT_TRUE((*srv)->Addr().starts_with("127.0.0.1:")) << (*srv)->Addr();
  (*srv)->Close();
}

// A server with routes of the test's own, everyone an administrator.
std::unique_ptr<LocalServer> Serve(
    const std::function<void(Mux&)>& routes,
    std::function<bool(int)> admin = [](int) { return true; }) {
  // An empty admin function makes serveLocalAPI install its real caller check, so a test that
  // passes nullptr gets that one instead of the default here.
  auto srv = serveLocalAPI("127.0.0.1:0", routes, {.admin = std::move(admin)});
  // A failure is only recorded and null is returned, so callers have to assert the pointer before
  // they use it.
  EXPECT_TRUE(srv) << srv.error();
  return srv ? std::move(*srv) : nullptr;
}

// The client closes its socket only after the handler has reported that it runs. Closing earlier
// could end the request before the handler was entered, and the test would then wait for nothing.
TEST(LocalServerRequests, ClientThatHangsUpEndsTheHandlersContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  base::Error ended;
  auto srv = Serve([&](Mux& mux) {
    mux.Handle("POST /wait", [&](Call& c) {
      {
        // The lock is held just for the flag. If the handler kept it while waiting on its context,
        // the test could not wake up to close the socket that ends that wait.
        std::lock_guard lock(mu);
        started = true;
      }
      cv.notify_all();
      c.req.ctx.Wait();
      std::lock_guard lock(mu);
      ended = c.req.ctx.Err();
      cv.notify_all();
    });
  });
  ASSERT_TRUE(srv);
  auto fd = base::DialTCP(base::Context(), srv->Addr());
  ASSERT_TRUE(fd) << fd.error();
  std::string req = Raw({"POST", "/wait", "", {kJSON}, "{}"}, srv->Addr());
  // The request is small enough to be expected in a single send, so a short count is treated as a
  // failure. The socket is then left open until the handler has started.
  ASSERT_EQ(::send(*fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  ::close(*fd);
  // The error converts to true once it is set, so this waits for the handler to store the reason
  // its context ended.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return static_cast<bool>(ended); }));
  EXPECT_TRUE(base::Is(ended, base::ErrCanceled)) << ended;
  lock.unlock();
  srv->Close();
}

TEST(LocalServerRequests, PatternsAndPrecedence) {
  auto srv = Serve([](Mux& mux) {
    auto answer = [](std::string text) {
      // Routes without {file} have an empty variable, so their answer is the bare text. With it,
      // /vault/x.css answers "file x.css", and writeText adds the newline that the table expects.
      return [text](Call& c) { writeText(c.res, 200, text + std::string(c.Var("file"))); };
    };
    mux.Handle("GET /vault/{file}", answer("file "));
    mux.Handle("GET /vault/app.js", answer("exact"));
    mux.Handle("POST /vault/upload", answer("upload"));
    mux.Handle("GET /", answer("page"));
  });
  ASSERT_TRUE(srv);
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // An exact path wins over {file}, {file} takes exactly one segment that is not empty, and "GET
  // /" catches every other GET. GET /vault/upload falls to {file} because the exact route there is
  // for POST only. The PUT finds no route for its method, and its Allow header joins the methods
  // of all patterns that fit the path.
  const Case cases[] = {
      {"GET", "/vault/x.css", 200, "file x.css\n"},
      {"GET", "/vault/app.js", 200, "exact\n"},
      {"GET", "/vault/a/b", 200, "page\n"},  // one segment only
      {"GET", "/vault/", 200, "page\n"},
      {"GET", "/vault/app.js/", 200, "page\n"},  // a trailing slash is another path
      {"GET", "/vault/x.css/", 200, "page\n"},
      {"GET", "/anything?q=1", 200, "page\n"},
      {"POST", "/vault/upload", 200, "upload\n"},
      {"GET", "/vault/upload", 200, "file upload\n"},
      {"PUT", "/vault/upload", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The JSON type is sent with every method. Without it the guard would answer the PUT with 415
    // before the router could say 405.
    Reply r = Exchange(srv->Addr(), Raw({c.method, c.target, "", {kJSON}}, srv->Addr()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Allow"), c.allow);
  }
  srv->Close();
}

TEST(LocalServerWebSocket, OwnOriginOnlyThenOneByteStream) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  auto srv = Serve([](Mux& mux) {
    // Echoes what arrives, in pieces that do not follow the messages.
    mux.HandleWebSocket("GET /ws", [](Call&, WebSocket& ws) {
      // Three bytes are fewer than either message. Read keeps the rest of a message for the next
      // call and never joins two, so "hello" comes back as "hel" and "lo", and " world" as " wo"
      // and "rld".
      char buf[3];
      for (;;) {
        auto n = ws.Read(buf);
        if (!n || *n == 0) return;
        // Write returns an error that is true on failure, so the route ends when the client is
        // gone.
        if (ws.Write(std::string_view(buf, *n))) return;
      }
    });
  });
  ASSERT_TRUE(srv);
  auto hp = base::SplitHostPort(srv->Addr());
  ASSERT_TRUE(hp);
  auto handshake = [&](std::string origin, websocket::stream<asio::ip::tcp::socket>& ws) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), hp->second});
    // The decorator runs while the handshake request is built, after this statement, so it holds
    // its own copy of the origin.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    // This overload reports a refusal through ec instead of throwing, so the status of a 403 can
    // still be read from the response.
    ws.handshake(res, srv->Addr(), "/ws", ec);
    return res.result_int();
  };
  struct Case {
    std::string origin;
    unsigned status;
  };
  // The second origin passes the guard's loopback test, but its port is not the server's, so the
  // upgrade refuses it. The port decides for localhost too, which is accepted as another name for
  // the same service.
  const Case cases[] = {
      {"", 403},
      {"http://127.0.0.1:1", 403},  // a loopback page, but not this service's
      {"http://localhost:" + std::to_string(hp->second), 101},
      {"http://" + srv->Addr(), 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Every case needs a fresh stream. An accepted one is dropped without a close handshake, which
    // ends the route's Read with an error.
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    EXPECT_EQ(handshake(c.origin, ws), c.status);
  }

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ASSERT_EQ(handshake("http://" + srv->Addr(), ws), 101u);
  ws.binary(true);
  ws.write(asio::buffer(std::string("hello")));
  ws.write(asio::buffer(std::string(" world")));
  std::string echoed;
  // Message boundaries are not kept, so the loop counts bytes: 5 from "hello" and 6 from " world".
  while (echoed.size() < 11) {
    boost::beast::flat_buffer in;
    ws.read(in);
    EXPECT_TRUE(ws.got_binary());
    // The route writes at most its three-byte buffer at a time, and each Write goes out as one
    // message.
    EXPECT_LE(in.size(), 3u);
    echoed += boost::beast::buffers_to_string(in.cdata());
  }
  EXPECT_EQ(echoed, "hello world");
  ws.close(websocket::close_code::normal);
  srv->Close();
}

// The close handshake closes Beast's descriptor, and a socket made next
// may take its number: ending the WebSocket after it must not shut that
// socket down.
TEST(LocalServerWebSocket, EndAfterTheCloseHandshakeSparesOtherSockets) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  std::vector<std::array<int, 2>> pairs;  // made by the route, checked after it
  auto srv = Serve([&pairs](Mux& mux) {
    mux.HandleWebSocket("GET /ws", [&pairs](Call&, WebSocket& ws) {
      char buf[16];
      for (;;) {
        auto n = ws.Read(buf);
        if (!n || *n == 0) break;
      }
      // The kernel hands out the lowest free descriptor number, so among sixteen new pairs one is
      // very likely to get the number that Beast has just given back.
      for (int i = 0; i < 16; i++) {
        std::array<int, 2> sv{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) == 0) {
          pairs.push_back(sv);
        }
      }
      // Called while the new sockets exist: a shutdown by the old number would now hit one of
      // them. Close uses its own duplicate of the descriptor, whose number cannot have been
      // reused.
      ws.Close();
    });
  });
  ASSERT_TRUE(srv);
  auto hp = base::SplitHostPort(srv->Addr());
  ASSERT_TRUE(hp);
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), hp->second});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(boost::beast::http::field::origin, "http://" + srv->Addr());
  }));
  ws.handshake(srv->Addr(), "/ws");
  ws.close(websocket::close_code::normal);
  // The connection ends once the route and its WebSocket are done.
  boost::system::error_code ec;
  char rest[64];
  while (!ec) ws.next_layer().read_some(asio::buffer(rest), ec);
  srv->Close();

  // Fewer than 16 would mean that the route did not run to its end or that a socketpair call
  // failed, and the check below would prove little.
  ASSERT_EQ(pairs.size(), 16u);
  for (auto [one, other] : pairs) {
    // On Linux, shutting down either end of such a pair in both directions makes this send fail
    // with EPIPE. MSG_NOSIGNAL turns that into a failed check instead of a SIGPIPE that would kill
    // the test.
    EXPECT_EQ(::send(one, "x", 1, MSG_NOSIGNAL), 1) << "descriptor " << one << ": "
                                                    << std::strerror(errno);
    ::close(one);
    ::close(other);
  }
}

// /proc/net/tcp as this machine's kernel prints it: little-endian words.
TEST(CallerTable, FindsTheOwnerOfTheOtherEnd) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "fixture is little-endian";
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:A35D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "100 1\n"
      // The service's side of the connection: root's, reversed addresses.
      "   1: 0100007F:A35D 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
      "101 1\n"
      // A closed socket of the same pair reads as root's with no inode.
      "   2: 0100007F:D431 0100007F:A35D 06 00000000:00000000 03:00001770 00000000     0        0 "
      "0 3\n"
      "   3: 0100007F:D431 0100007F:A35D 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "102 1\n"
      "   4: 0A01A8C0:D431 0100007F:A35D 01 00000000:00000000 00:00000000 00000000  1001        0 "
      "103 1\n";
  // An IPv6 address is four such words, each with its bytes reversed, so ::1 ends in 01000000. The
  // second row is an IPv4-mapped address, FFFF0000 followed by 127.0.0.1. The ports 9C40 and 9C41
  // are 40000 and 40001.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:A35D 01 "
      "00000000:00000000 00:00000000 00000000   65534        0 104 1\n"
      "   1: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:A35D 01 "
      "00000000:00000000 00:00000000 00000000   33        0 105 1\n";
  // The result is dereferenced unchecked, so this is only for well-formed literals.
  auto ap = [](std::string_view text) { return *base::ParseAddrPort(text); };
  struct Case {
    const char* name;
    const std::string& table;
    std::string local, remote;
    std::optional<uid_t> uid;
  };
  // The IPv4-mapped case gives one end as plain IPv4 and the other in mapped form, and both must
  // match the same row of the IPv6 table.
  const Case cases[] = {
      {"IPv4", tcp, "127.0.0.1:54321", "127.0.0.1:41821", 1000},
      {"other address", tcp, "192.168.1.10:54321", "127.0.0.1:41821", 1001},
      {"reversed pair is ours, not theirs", tcp, "127.0.0.1:41821", "127.0.0.1:54322",
       std::nullopt},
      {"IPv6", tcp6, "[::1]:40000", "[::1]:41821", 65534},
      {"IPv4-mapped", tcp6, "127.0.0.1:40001", "[::ffff:127.0.0.1]:41821", 33},
      {"absent", tcp, "127.0.0.1:1", "127.0.0.1:41821", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findSocketUID(c.table, ap(c.local), ap(c.remote)), c.uid);
  }
}

// The kernel names the owner of a live connection's other end, and nobody
// once that end has been closed.
TEST(CallerTable, PeerUIDOfALoopbackConnection) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  auto client = base::DialTCP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(client) << client.error();
  auto served = (*l)->Accept();
  ASSERT_TRUE(served) << served.error();
  // peerUID gets the server's descriptor and looks up the other end. This process made both ends,
  // so the owner is its own effective user.
  auto uid = peerUID(*served);
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, ::geteuid());
  ::close(*client);
  // Only the client's end is closed; the served descriptor is still valid, so the failure comes
  // from the missing owner and not from a bad descriptor.
  EXPECT_FALSE(peerUID(*served));
  ::close(*served);
}

TEST(CallerTable, Administrators) {
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  group* primary = ::getgrgid(nobody->pw_gid);
  ASSERT_NE(primary, nullptr);
  // Root passes whatever the group, and the service's own user passes even when the group does not
  // exist.
  EXPECT_TRUE(isAdmin(0, "sudo"));
  EXPECT_TRUE(isAdmin(::geteuid(), "no-such-group"));
  // When the tests themselves run as nobody, that user is the service's own and passes, so the
  // refusals below would not hold.
  if (::geteuid() != nobody->pw_uid) {
    EXPECT_FALSE(isAdmin(nobody->pw_uid, "sudo"));
    EXPECT_FALSE(isAdmin(nobody->pw_uid, "no-such-group"));
    EXPECT_FALSE(isAdmin(nobody->pw_uid, ""));
    // Membership through the primary group counts as well, although group databases usually do not
    // list such users as members.
    EXPECT_TRUE(isAdmin(nobody->pw_uid, primary->gr_name));
  }
}

// Sends request from a child process running as uid and gid 65534 and
// returns the whole answer.
std::string ExchangeAsNobody(const std::string& addr, const std::string& request) {
  auto ap = base::ParseAddrPort(addr);
  EXPECT_TRUE(ap);
  sockaddr_storage ss{};
  // The socket address is prepared before the fork, because the child may only make
  // async-signal-safe calls: the server's threads are not copied, and a lock they held would stay
  // locked.
  socklen_t len = base::ToSockaddr(*ap, AF_INET, &ss);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(out[0]);
    // The groups are dropped first, since after setuid the process lacks the right to change them.
    // Supplementary groups kept from root could otherwise make the child an administrator. Each
    // failing step has its own exit code, from 2 to 5.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ::_exit(4);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent's write end is closed by now, so read returns 0 once the child exits. With it open
  // the loop below would never end.
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The child cannot report a test failure itself, so its exit code is checked here and printed as
  // the raw wait status.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  return raw;
}

TEST(CallerCheck, OnlyAdministratorsChangeAndSeeThePIN) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Atomic because the handler runs on a server thread while the test reads it.
  std::atomic<int> changes{0};
  // The real caller check: the test runs as root, the child as nobody.
  auto srv = Serve(
      [&](Mux& mux) {
        mux.Handle("GET /status", [](Call& c) {
          Status st;
          st.Remote.Enabled = true;
          st.Remote.PIN = "424242";
          writeStatus(c, st);
        });
        mux.Handle("POST /change", [&](Call& c) {
          changes++;
          writeJSON(c.res, 200, base::json::Value::object());
        });
      },
      nullptr);
  ASSERT_TRUE(srv);
  const std::string post = Raw({"POST", "/change", "", {kJSON}, "{}"}, srv->Addr());
  const std::string get = Raw({}, srv->Addr());

  Reply refused = ParseReply(ExchangeAsNobody(srv->Addr(), post));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  // The refusal has to come before the handler: a 403 sent after the change would be too late.
  EXPECT_EQ(changes, 0);
  Reply plain = ParseReply(ExchangeAsNobody(srv->Addr(), get));
  EXPECT_EQ(plain.status, 200);
  // The number is searched in the whole body, so it may not turn up under another key either. The
  // next check shows that the rest of the status still reaches an ordinary user.
  EXPECT_EQ(plain.body.find("424242"), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find(R"("enabled":true)"), std::string::npos) << plain.body;

  // The same bytes as before, now sent by the test process itself, which runs as root. Only the
  // caller differs.
  Reply done = Exchange(srv->Addr(), post);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(changes, 1);
  Reply full = Exchange(srv->Addr(), get);
  EXPECT_NE(full.body.find(R"("pin":"424242")"), std::string::npos) << full.body;
  srv->Close();
}

}  // namespace
}  // namespace zarkel::client

// The local API client: against the real server backed by a daemon, and
// against a scripted server for the shapes of failure it must turn into
// readable errors.
#include "internal/client/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/http_server.h"
#include "internal/client/daemon_harness_test.h"
#include "internal/client/local_server.h"

namespace zarkel::client {
namespace {

using ::testing::HasSubstr;

using LocalTest = DaemonTest;

// Walks one daemon through its life in order: not logged in, refused login, login, rename, down,
// up, logout, stop. Each step relies on the state the one before left, so steps cannot be moved or
// run alone.
TEST_F(LocalTest, EveryOperationRoundTripsThroughTheService) {
  Daemon& d = Started(std::nullopt, Cfg("state"));
  // Port 0 lets the system pick a free port; Addr() then tells the client which one it got.
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  Local l = NewLocal((*srv)->Addr());

  EXPECT_TRUE(l.Reachable());
  auto st = l.GetStatus();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->State, "needs_login");
  auto err = l.Up();
  EXPECT_EQ(err.Message(), errNotLoggedIn.Message());
  EXPECT_EQ(l.Rename("desk").Message(), errNotLoggedIn.Message());

  auto refused = l.Login("", kEmail, "wrong", "laptop");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("wrong e-mail or password"));

  // An empty server URL means the daemon's default: the test server.
  st = l.Login("", kEmail, kPassword, "laptop");
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->LoggedIn);
  // Login ends by bringing the network up, so Running is true without a call to Up.
  EXPECT_TRUE(st->Running);
  EXPECT_EQ(st->Node.Name, "laptop");
  EXPECT_EQ(st->ServerURL, fc_.URL());

  // An Error is true when it holds a failure, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(l.Rename("desk"));
  ASSERT_EQ(fc_.Nodes().size(), 1u);
  EXPECT_EQ(fc_.Nodes()[0].Name, "desk");
  EXPECT_EQ(l.Rename(" ").Message(), "a device name has 1 to 64 characters");

  EXPECT_FALSE(l.Down());
  st = l.GetStatus();
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->Running);
  EXPECT_EQ(st->State, "disconnected");
  EXPECT_FALSE(l.Up());
  st = l.GetStatus();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->Running);

  EXPECT_FALSE(l.Logout());
  st = l.GetStatus();
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->LoggedIn);
  EXPECT_FALSE(st->Running);

  // Asked for after the logout: the stack dump needs no login.
  auto stacks = l.Stacks();
  ASSERT_TRUE(stacks) << stacks.error();
  EXPECT_FALSE(stacks->empty());

  // The answer gets out before the daemon stops.
  EXPECT_FALSE(l.Stop());
  d.Wait();
  (*srv)->Close();
}

// Daemon::Logout drops the held State before it calls the control server and deletes the saved one
// even when that call fails. The local API therefore answers with ok, and the server's failure
// becomes a warning.
TEST_F(LocalTest, LogoutThatCannotReachTheServerStillSucceeds) {
  Daemon& d = Started(Registered("state"), Cfg("state"));
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  fc_.Stop();
  Local l = NewLocal((*srv)->Addr());
  base::json::Value answer;
  // Made through `call` because Logout() hands back only an error, which would hide the warning.
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_FALSE((l.call<void, base::json::Value>("POST", "/logout", nullptr, &answer)));
  EXPECT_EQ(answer["ok"], true);
  ASSERT_TRUE(answer.contains("warning")) << answer.dump();
  EXPECT_FALSE(answer["warning"].get<std::string>().empty());
  EXPECT_FALSE(d.GetStatus().LoggedIn);
  (*srv)->Close();
}

// Answers each path with a fixed status and body, and keeps the headers
// each request came with.
class ScriptedService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit ScriptedService(std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        srv_([this](base::ServerRequest& req, base::ServerResponse& res) {
          {
            // Noted before the lookup, so a request answered with 404 is recorded too.
            std::lock_guard lock(mu_);
            content_types_.emplace_back(req.Header("Content-Type"));
          }
          // The target includes the query, so "/backup/snapshots?source=7" must be a key in full.
          // The method is not compared.
          auto it = answers_.find(req.target);
          if (it == answers_.end()) {
            res.status = 404;
            return;
          }
          res.status = it->second.status;
          res.body = it->second.body;
        }) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln);
    // EXPECT_TRUE does not leave the constructor, so this check keeps a failed listen from being
    // dereferenced.
    if (ln) {
      EXPECT_FALSE(srv_.Start(std::move(*ln)));
    }
  }
  ~ScriptedService() { srv_.Shutdown(base::Duration::zero()); }

  std::string Addr() const { return srv_.Addr(); }
  // Hands out a copy made under the lock, as the handler may append while the test reads.
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  std::map<std::string, Answer> answers_;
  std::mutex mu_;
  std::vector<std::string> content_types_;
  // Declared last: the handler uses the members above, so they must be built before the server and
  // destroyed after it.
  base::HTTPServer srv_;
};

// A non-empty "error" in the body becomes the message, as with the 409. A body that is not JSON
// (403, 502) or has an empty "error" (500) gives the path, query included, and the status code
// instead.
TEST(LocalClient, ErrorsCarryTheServicesTextOrThePathAndCode) {
  ScriptedService svc({
      {"/backup/run", {409, R"({"error":"a backup is already running"})"}},
      {"/up", {403, "forbidden\n"}},
      {"/backup", {500, R"({"error":""})"}},
      {"/backup/snapshots?source=7", {502, "bad gateway"}},
      {"/down", {204, ""}},
      {"/logout", {200, "not JSON at all"}},
      {"/status", {200, R"({"version":")" + std::string(1 << 20, 'v') + R"("})"}},
      {"/debug/stacks", {500, R"({"error":"no"})"}},
  });
  Local l = NewLocal(svc.Addr());
  struct Case {
    std::string method, path, want;  // want empty: success
  };
  const Case cases[] = {
      {"POST", "/backup/run", "a backup is already running"},
      {"POST", "/up", "local API /up: 403"},
      {"GET", "/backup", "local API /backup: 500"},
      {"GET", "/backup/snapshots?source=7", "local API /backup/snapshots?source=7: 502"},
      {"POST", "/down", ""},
      {"POST", "/logout", ""},  // no output: the body is not looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = l.call<void, void>(c.method, c.path, nullptr, nullptr);
    EXPECT_EQ(err.Message(), c.want);
  }
  // A record over the 1 MiB cap is cut and does not decode.
  auto st = l.GetStatus();
  // The body is 1,048,576 letters plus 14 bytes of JSON around them, so the cut takes off its
  // closing quote and brace.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("json: "));
  auto stacks = l.Stacks();
  ASSERT_FALSE(stacks);
  // Unlike `call`, Stacks does not use the body's "error" text: "no" is absent from the message.
  EXPECT_EQ(stacks.error().Message(), "local API /debug/stacks: 500");

  // Every call says JSON, with a body or without; the stack dump does not.
  for (size_t i = 0; i < std::size(cases) + 1; i++) {
    // Six cases and one GetStatus make seven requests, at indexes 0 to 6; the stack dump is the
    // eighth and last. A request added above shifts these places.
    EXPECT_EQ(svc.ContentTypes()[i], "application/json") << i;
  }
  EXPECT_EQ(svc.ContentTypes().back(), "");
}

// Empty fields leave no key at all, and the keys keep a fixed order whichever field was set first.
TEST(LocalClient, LoginLeavesOutAnEmptyEmailAndPassword) {
  LoginRequest req{.ServerURL = "http://127.0.0.1:1", .DeviceName = "laptop"};
  EXPECT_EQ(base::json::Encode(req),
            R"({"server_url":"http://127.0.0.1:1","device_name":"laptop"})");
  req.Email = "ann@example.com";
  req.Password = "pw";
  EXPECT_EQ(base::json::Encode(req),
            R"({"server_url":"http://127.0.0.1:1","email":"ann@example.com","password":"pw",)"
            R"("device_name":"laptop"})");
}

TEST(LocalClient, NothingListening) {
  std::string addr;
  {
    // Binding and then closing the listener at the end of the block yields a port that was just
    // free, so connecting to it is refused.
    auto ln = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr = (*ln)->Addr();
  }
  Local l = NewLocal(addr);
  EXPECT_FALSE(l.Reachable());
  auto st = l.GetStatus();
  ASSERT_FALSE(st);
  // The system's error code must survive the client's wrapping, not only its text.
  EXPECT_EQ(base::ErrnoOf(st.error()), ECONNREFUSED) << st.error();
  EXPECT_EQ(NewLocal("").Addr, "127.0.0.1:41821");
}

}  // namespace
}  // namespace zarkel::client

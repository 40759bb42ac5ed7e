// The control client against the fake control server on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/net.h"
#include "internal/control/control.h"
#include "internal/keys/keys.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/tls.h"
#include "version.h"

namespace zarkel::control {
namespace {

using base::Context;
using testing::FakeControl;
using testing::Scripted;

// An empty email makes the registration anonymous. A new key pair is generated on each call and
// only its public half is kept, so every request stands for a new device.
RegisterRequest Device(std::string name, std::string email = "", std::string password = "") {
  RegisterRequest r;
  r.Email = std::move(email);
  r.Password = std::move(password);
  r.Anonymous = r.Email.empty();
  r.DeviceName = std::move(name);
  r.PublicKey = keys::NewPrivateKey().value().Public().String();
  r.OS = std::string(kOS);
  r.Version = std::string(Version);
  return r;
}

// Gives each test its own running fake server with one account, and a client pointed at it. Tests
// either script an answer for a method and path, or let the server's own model answer.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddAccount("ann@example.com", "secret");
    // Start returns an Error, which is true when something went wrong, so ASSERT_FALSE means it
    // started. Logout, Rename, EndSession and PutBackupKey are checked the same way below.
    ASSERT_FALSE(server_.Start());
    client_ = NewClient(server_.URL());
  }

  // The last request the server saw.
  testing::RecordedRequest Last() {
    auto all = server_.Requests();
    // ASSERT cannot be used in a function that returns a value, so an empty list is recorded as a
    // failure here and the next line avoids calling back() on it.
    EXPECT_FALSE(all.empty());
    return all.empty() ? testing::RecordedRequest{} : all.back();
  }

  // Declared before client_, so it is destroyed after it.
  FakeControl server_;
  std::shared_ptr<const Client> client_;
  Context ctx_;
};

TEST_F(ClientTest, BaseURLJoinsPaths) {
  // No slash, one and several must all give the same BaseURL, and the path the server sees must
  // not start with a doubled slash.
  for (std::string suffix : {"", "/", "///"}) {
    auto c = NewClient(server_.URL() + suffix);
    EXPECT_EQ(c->BaseURL, server_.URL());
    EXPECT_TRUE(c->Register(ctx_, Device("a")).has_value());
    EXPECT_EQ(Last().path, "/api/v1/register");
  }
  // A server URL with a path of its own keeps it.
  server_.Script("POST /sub/api/v1/map", {200, R"({"poll_seconds":9})"});
  // Only the trailing slash of "/sub/" goes, so the joined path is "/sub/api/v1/map".
  auto c = NewClient(server_.URL() + "/sub/");
  auto m = c->Map(ctx_, "tok", MapRequest{});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The 9 comes from the scripted body; the model's own interval is 15, as ModelFlow shows.
  EXPECT_EQ(m->PollSeconds, 9);
  EXPECT_EQ(Last().path, "/sub/api/v1/map");
}

TEST_F(ClientTest, HeadersAndBodies) {
  RegisterRequest reg = Device("laptop", "ann@example.com", "secret");
  // Set so that the empty Authorization header below proves something: the request does hold a
  // token, and it must show up in the body alone.
  reg.NodeToken = "stored-token";
  auto r = client_->Register(ctx_, reg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Authorization"), "");  // the token travels in the body
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.body, base::json::Encode(reg));

  // Uses the token the server just issued, because this call is answered by the model and not by a
  // script.
  ASSERT_TRUE(client_->Map(ctx_, r->NodeToken, MapRequest{}).has_value());
  EXPECT_EQ(Last().Header("Authorization"), "Bearer " + r->NodeToken);

  // A GET has no body but still says JSON.
  ASSERT_TRUE(client_->Exits(ctx_, r->NodeToken).has_value());
  req = Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.Header("Content-Length"), "");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  // Without a token there is no Authorization header at all.
  EXPECT_TRUE(base::Is(client_->Logout(ctx_, ""), ErrUnauthorized));
  EXPECT_EQ(Last().Header("Authorization"), "");
  // Logout passes a null request of type None, so the POST goes out with no body at all.
  EXPECT_EQ(Last().body, "");

  ASSERT_FALSE(client_->PutBackupKey(ctx_, r->NodeToken, std::string(64, 'a'), "laptop"));
  req = Last();
  EXPECT_EQ(req.method, "PUT");
  // Spelled out by hand rather than encoded, which pins the field names and their order on the
  // wire.
  EXPECT_EQ(req.body, R"({"key":")" + std::string(64, 'a') + R"(","name":"laptop"})");
}

// Walks the failure branches of Call and ErrorText through one method. For example, 401 with "
// token expired \n" has its text trimmed and put behind "control: unauthorized: ", while an empty
// 599 has no standard phrase, so its message ends in a space.
TEST_F(ClientTest, ErrorTable) {
  // Longer than the 200 bytes of plain text that ErrorText keeps, so the long 502 case must lose
  // its last 100.
  const std::string plain(300, 'x');
  struct Case {
    const char* name;
    Scripted answer;
    std::string text;
    bool unauthorized;
    bool unavailable;
    int code;  // of the StatusError, 0 for none
  } cases[] = {
      {"403 with text",
       {403, R"({"error":"device removed"})"},
       "control: unauthorized: device removed",
       true,
       false,
       0},
      {"401 empty", {401, ""}, "control: unauthorized: Unauthorized", true, false, 0},
      {"401 plain text",
       {401, " token expired \n"},
       "control: unauthorized: token expired",
       true,
       false,
       0},
      {"503 empty",
       {503, ""},
       "control: POST /api/v1/map: 503 Service Unavailable",
       false,
       true,
       503},
      {"500 empty",
       {500, ""},
       "control: POST /api/v1/map: 500 Internal Server Error",
       false,
       false,
       500},
      {"502 html",
       {502, "<html><body>bad</body></html>"},
       "control: POST /api/v1/map: 502 Bad Gateway",
       false,
       false,
       502},
      {"502 long text",
       {502, plain},
       "control: POST /api/v1/map: 502 " + plain.substr(0, 200),
       false,
       false,
       502},
      {"409 json",
       {409, R"({"error":"that device key is already registered"})"},
       "control: POST /api/v1/map: 409 that device key is already registered",
       false,
       false,
       409},
      {"json with empty error",
       {404, R"({"error":""})"},
       R"(control: POST /api/v1/map: 404 {"error":""})",
       false,
       false,
       404},
      {"unknown status", {599, ""}, "control: POST /api/v1/map: 599 ", false, false, 599},
  };
  for (const auto& c : cases) {
    server_.Script("POST /api/v1/map", c.answer);
    auto m = client_->Map(ctx_, "tok", MapRequest{});
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), c.text) << c.name;
    // Both sentinels are checked for each case, so an error that matches the wrong one fails as
    // surely as one that matches none.
    EXPECT_EQ(base::Is(m.error(), ErrUnauthorized), c.unauthorized) << c.name;
    EXPECT_EQ(base::Is(m.error(), ErrUnavailable), c.unavailable) << c.name;
    const StatusError* se = base::As<StatusError>(m.error());
    // The 0 confirms that 401 and 403 do not carry a StatusError; callers have to recognise them
    // through ErrUnauthorized.
    EXPECT_EQ(se ? se->Code : 0, c.code) << c.name;
    if (se) {
      EXPECT_EQ(se->Method, "POST");
      EXPECT_EQ(se->Path, "/api/v1/map");
    }
  }
}

TEST_F(ClientTest, SuccessBodies) {
  // An empty 200 fails where an answer is expected and is fine where none is.
  server_.Script("POST /api/v1/map", {200, ""});
  auto m = client_->Map(ctx_, "t", MapRequest{});
  ASSERT_FALSE(m.has_value());
  // The "json: " prefix shows that the failure came from decoding and not from the status or the
  // transport.
  EXPECT_TRUE(m.error().Message().starts_with("json: ")) << m.error().Message();

  server_.Script("POST /api/v1/logout", {200, ""});
  server_.Script("POST /api/v1/rename", {204, ""});
  // Not even valid JSON, yet EndSession must succeed, since its answer type is None and the body
  // is not decoded.
  server_.Script("POST /api/v1/remote/session/end", {200, "not json at all"});
  server_.Script("PUT /api/v1/backup/key", {200, ""});
  EXPECT_FALSE(client_->Logout(ctx_, "t"));
  EXPECT_FALSE(client_->Rename(ctx_, "t", "new"));
  EXPECT_FALSE(client_->EndSession(ctx_, "t", 1));
  EXPECT_FALSE(client_->PutBackupKey(ctx_, "t", "k", "n"));

  // An answer over 4 MiB is cut and then fails to decode.
  std::string big = R"({"latest":")" + std::string(5 << 20, 'a') + R"("})";
  server_.Script("POST /api/v1/map", {200, big});
  m = client_->Map(ctx_, "t", MapRequest{});
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("json: ")) << m.error().Message();

  // HTML with a 200 is a decoding error, not a success.
  server_.Script("GET /api/v1/exits", {200, "<html></html>"});
  EXPECT_FALSE(client_->Exits(ctx_, "t").has_value());
}

TEST_F(ClientTest, TransportFailures) {
  // A closed port.
  std::string addr;
  {
    // Port 0 lets the system pick a free port. The listener goes away with this block, which
    // leaves an address that refuses connections.
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr();
  }
  auto refused = NewClient("http://" + addr)->Map(ctx_, "t", MapRequest{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
      << refused.error().Message();

  // A dropped connection.
  server_.Script("POST /api/v1/map", {.reset = true});
  EXPECT_FALSE(client_->Map(ctx_, "t", MapRequest{}).has_value());

  // The caller's deadline ends a slow call.
  server_.Script("POST /api/v1/map", {.delay = std::chrono::seconds(30)});
  // The scripted delay equals the client's own 30 second limit, so only this 100 ms deadline can
  // end the call early.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto slow = client_->Map(ctx, "t", MapRequest{});
  ASSERT_FALSE(slow.has_value());
  // The cause must survive as ErrDeadlineExceeded, so that callers can tell their own deadline
  // from other failures.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded)) << slow.error().Message();

  // An unusable base URL.
  EXPECT_FALSE(NewClient("ftp://127.0.0.1:1")->Exits(ctx_, "t").has_value());
}

// The fake server's model, as the later parts of the system will use it.
TEST_F(ClientTest, ModelFlow) {
  // The steps build on each other: the tokens, node IDs and session made early on are used until
  // the last lines, so moving one changes what the later ones see.
  auto ann = client_->Register(ctx_, Device("laptop", "ann@example.com", "secret"));
  ASSERT_TRUE(ann.has_value()) << ann.error().Message();
  EXPECT_EQ(ann->Email, "ann@example.com");
  EXPECT_TRUE(ann->Node.IP.starts_with("100.64."));
  EXPECT_EQ(ann->Node.VrinID.size(), 9u);
  EXPECT_EQ(ann->Relay.Token.size(), 32u);
  EXPECT_EQ(ann->PollSeconds, 15);

  auto wrong = client_->Register(ctx_, Device("x", "ann@example.com", "nope"));
  ASSERT_FALSE(wrong.has_value());
  // A wrong password is reported like a refused token, through ErrUnauthorized.
  EXPECT_TRUE(base::Is(wrong.error(), ErrUnauthorized));

  auto desk = client_->Register(ctx_, Device("desk", "ann@example.com", "secret"));
  ASSERT_TRUE(desk.has_value());
  // The second device of the account already finds the first in its registration answer, without a
  // poll.
  ASSERT_EQ(desk->Peers.size(), 1u);
  EXPECT_EQ(desk->Peers[0].Name, "laptop");

  // What desk reports about itself here is what its peers should be told on their next poll.
  MapRequest poll;
  poll.Endpoints = {"192.168.1.5:41641"};
  poll.Version = std::string(Version);
  poll.Remote = true;
  // The same "00ff" goes into the proof and into the hash, so whoever holds the proof can repeat
  // the hash for a PIN typed later. The PIN itself is not sent in this poll.
  poll.PIN = PINProof{"00ff", PINHash("00ff", "123456")};
  auto m = client_->Map(ctx_, desk->NodeToken, poll);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Now the laptop polls: it must see desk's endpoints, its remote control flag and that it is
  // online.
  m = client_->Map(ctx_, ann->NodeToken, MapRequest{});
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Peers.size(), 1u);
  EXPECT_EQ(m->Peers[0].Endpoints, poll.Endpoints);
  EXPECT_TRUE(m->Peers[0].RemoteCtl);
  EXPECT_TRUE(m->Peers[0].Online);

  // A PC outside the network, by Vrin ID and PIN.
  auto guest = client_->Register(ctx_, Device("guest pc"));
  ASSERT_TRUE(guest.has_value());
  SessionRequest sr{desk->Node.VrinID, "654321", 0};
  auto bad_pin = client_->RemoteSession(ctx_, guest->NodeToken, sr);
  ASSERT_FALSE(bad_pin.has_value());
  // A wrong PIN is a StatusError and not ErrUnauthorized: the guest's token is good, only the PIN
  // was refused.
  EXPECT_EQ(base::As<StatusError>(bad_pin.error())->Text, "wrong PIN");
  sr.PIN = "123456";
  auto s = client_->RemoteSession(ctx_, guest->NodeToken, sr);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->Viewer);
  EXPECT_TRUE(s->Guest);
  EXPECT_EQ(s->Peer.Name, "desk");
  // Desk learns of the session from its next poll, seen from the other side: it is not the viewer,
  // and the peer is the guest.
  m = client_->Map(ctx_, desk->NodeToken, poll);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Sessions.size(), 1u);
  EXPECT_FALSE(m->Sessions[0].Viewer);
  EXPECT_EQ(m->Sessions[0].Peer.Name, "guest pc");
  EXPECT_TRUE(client_->BeatSession(ctx_, guest->NodeToken, s->ID).has_value());
  EXPECT_FALSE(client_->EndSession(ctx_, guest->NodeToken, s->ID));
  // The same call that passed before EndSession must now fail, which shows that the session is
  // really gone.
  EXPECT_FALSE(client_->BeatSession(ctx_, guest->NodeToken, s->ID).has_value());

  // Rename, backup keys, public servers.
  EXPECT_FALSE(client_->Rename(ctx_, ann->NodeToken, "work laptop"));
  EXPECT_FALSE(client_->PutBackupKey(ctx_, ann->NodeToken, std::string(64, 'b'), "work laptop"));
  // Asked with desk's token although the laptop stored the key: the list covers the account's
  // devices, and NodeID tells whose key it is.
  auto keys = client_->BackupKeys(ctx_, desk->NodeToken);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->Keys.size(), 1u);
  EXPECT_EQ(keys->Keys[0].NodeID, ann->Node.ID);
  EXPECT_EQ(keys->Keys[0].Name, "work laptop");

  ExitConfig berlin{.Exit = {3, "DE", "Berlin"}, .Endpoint = "127.0.0.1:51820"};
  server_.AddExit(berlin);
  auto exits = client_->Exits(ctx_, ann->NodeToken);
  ASSERT_TRUE(exits.has_value());
  ASSERT_EQ(exits->Exits.size(), 1u);
  EXPECT_EQ(exits->Exits[0], berlin.Exit);
  // 3 is the ID of the exit added above; 4 was not added, so the next check expects a 404.
  EXPECT_EQ(client_->ExitConnect(ctx_, ann->NodeToken, 3)->Endpoint, "127.0.0.1:51820");
  EXPECT_EQ(base::As<StatusError>(client_->ExitConnect(ctx_, ann->NodeToken, 4).error())->Code,
            404);

  // Logging out without an account keeps the device with a new token.
  auto anon = client_->LogoutAnonymous(ctx_, desk->NodeToken);
  ASSERT_TRUE(anon.has_value());
  // The node ID stays and the token changes, so the caller has to store the new one. The peer list
  // is empty because the device has left the account's network.
  EXPECT_NE(anon->NodeToken, desk->NodeToken);
  EXPECT_EQ(anon->Node.ID, desk->Node.ID);
  EXPECT_TRUE(anon->Peers.empty());
  // A plain logout removes the device; its token stops working.
  EXPECT_FALSE(client_->Logout(ctx_, ann->NodeToken));
  // Comes last for the laptop, since its token is of no use after this.
  EXPECT_TRUE(base::Is(client_->Map(ctx_, ann->NodeToken, MapRequest{}).error(), ErrUnauthorized));
}

// Does not use the fixture, whose server is started without TLS; this one needs its certificate
// when it starts.
TEST(ClientTLS, TrustsOnlyTheGivenAuthority) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it made.
  char dir_template[] = "/tmp/zarkel-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  auto ca = testing::MakeTestCA(dir);
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();

  FakeControl server;
  ASSERT_FALSE(server.Start({.tls_cert_file = ca->cert_file, .tls_key_file = ca->key_file}));
  ASSERT_TRUE(server.URL().starts_with("https://127.0.0.1:"));
  Context ctx;

  // Same server and same kind of request as the untrusted call below; only ca_file differs, so the
  // certificate check decides the outcome.
  auto trusted = NewClient(server.URL(), {.ca_file = ca->ca_file})->Register(ctx, Device("a"));
  EXPECT_TRUE(trusted.has_value()) << trusted.error().Message();

  // The system store does not know the throwaway authority.
  auto untrusted = NewClient(server.URL())->Register(ctx, Device("b"));
  EXPECT_FALSE(untrusted.has_value());
  // Stopped before the directory that holds its certificate and key is removed.
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarkel::control

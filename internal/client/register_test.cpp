// Registration against the test control server: the package functions
// Login and RegisterAnonymous, the account-less registration loop, and the
// daemon's login and logout.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/client/daemon_harness_test.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using RegisterTest = DaemonTest;

// A key that does not parse gives an empty string, so comparing it with a non-empty registered key
// fails the test instead of dereferencing an empty result.
std::string PublicOf(const std::string& private_key) {
  auto key = keys::ParsePrivateKey(private_key);
  return key ? key->Public().String() : "";
}

// Uses EXPECT because gtest's fatal assertions work only in functions returning void. A body that
// does not decode marks the test failed and yields a default request, so callers can go on reading
// fields.
control::RegisterRequest RequestOf(const testing::RecordedRequest& r) {
  auto req = base::json::Decode<control::RegisterRequest>(r.body);
  EXPECT_TRUE(req) << r.body;
  return req ? *req : control::RegisterRequest{};
}

TEST_F(RegisterTest, LoginWithoutCredentialsOrServerSendsNothing) {
  struct Case {
    const char* name;
    bool server;
    std::string email, password, token;
  };
  // Each row lacks one thing Login needs: half of the credentials, or the server. The last row
  // shows that a token in the configuration does not make up for a missing server and account.
  const Case cases[] = {
      {"e-mail without password", true, std::string(kEmail), "", ""},
      {"password without e-mail", true, "", std::string(kPassword), ""},
      {"no server anywhere", false, std::string(kEmail), std::string(kPassword), ""},
      {"token but no server", false, "", "", "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Cfg("state");
    cfg.ServerURL = c.server ? fc_.URL() : "";
    cfg.Email = c.email;
    cfg.Password = c.password;
    cfg.NodeToken = c.token;
    auto st = client::Login(base::Context(), cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "a server URL and an e-mail with a password are required to log in");
    EXPECT_TRUE(fc_.Requests().empty());
    // The refusal has to come before any side effect. The rows share one folder name, so a folder
    // created by one row would also fail the rows after it.
    EXPECT_FALSE(fs::exists(Dir("state")));
  }
}

TEST_F(RegisterTest, LoginOnEmptyFolderSavesOnlyAfterTheAnswer) {
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL();
  cfg.Email = kEmail;
  cfg.Password = "wrong";
  auto refused = client::Login(base::Context(), cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), control::ErrUnauthorized)) << refused.error();
  // A refused login leaves no state file. The second login therefore starts from nothing too,
  // which is why its request is expected to carry an empty token.
  EXPECT_FALSE(fs::exists(base::JoinPath(cfg.StateDir, kStateFile)));

  cfg.Password = kPassword;
  auto st = client::Login(base::Context(), cfg);
  ASSERT_TRUE(st) << st.error();
  auto reqs = fc_.Requests(kRegister);
  ASSERT_EQ(reqs.size(), 2u);
  // Index 0 is the refused attempt and index 1 the accepted one; both reached the server.
  control::RegisterRequest req = RequestOf(reqs[1]);
  EXPECT_EQ(req.DeviceName, hostnameOr());
  EXPECT_EQ(req.OS, control::kOS);
  EXPECT_FALSE(req.Anonymous);
  EXPECT_EQ(req.NodeToken, "");
  // Only the public half travels to the server, so it is derived here from the private key that
  // the returned State holds.
  EXPECT_EQ(req.PublicKey, PublicOf(st->PrivateKey));
  EXPECT_EQ(st->DeviceName, hostnameOr());
  EXPECT_EQ(st->Email, kEmail);
  EXPECT_FALSE(st->Anonymous);
  EXPECT_NE(st->NodeID, 0u);
  EXPECT_EQ(st->NodeToken, fc_.TokenOf(st->NodeID));

  auto saved = LoadState(cfg.StateDir);
  ASSERT_TRUE(saved) << saved.error();
  // Compares whole States, so a field that is set in the result but lost when saving or loading
  // fails here.
  EXPECT_EQ(*saved, *st);
}

TEST_F(RegisterTest, AccountLoginCarriesTheAccountlessToken) {
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL();
  auto anon = RegisterAnonymous(base::Context(), std::nullopt, cfg);
  ASSERT_TRUE(anon) << anon.error();
  ASSERT_TRUE(anon->Anonymous);
  ASSERT_FALSE(anon->VrinID.empty());

  cfg.Email = kEmail;
  cfg.Password = kPassword;
  // Login receives only cfg, which was never given the token. The token and key seen in the second
  // request must come from what RegisterAnonymous left in the state folder.
  auto st = client::Login(base::Context(), cfg);
  ASSERT_TRUE(st) << st.error();
  auto reqs = fc_.Requests(kRegister);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(RequestOf(reqs[1]).NodeToken, anon->NodeToken);
  EXPECT_EQ(RequestOf(reqs[1]).PublicKey, PublicOf(anon->PrivateKey));
  EXPECT_FALSE(st->Anonymous);
  EXPECT_EQ(st->Email, kEmail);
  auto saved = LoadState(cfg.StateDir);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Anonymous);
}

// The stored token is a credential of the server that issued it.
TEST_F(RegisterTest, LoginToAnotherServerStartsAFreshIdentity) {
  testing::FakeControl other;
  ASSERT_FALSE(other.Start());
  other.AddAccount(std::string(kEmail), std::string(kPassword));
  State first = Registered("state");
  // What this server's node ids and key escrow mean.
  first.Backup.KeyEscrowed = true;
  // The values from here on are non-zero so that both outcomes show: kept after a login to the
  // same server, back to their defaults after a move to another one.
  first.Backup.Target = 7;
  first.Via = 5;
  first.Exit.ID = 3;
  first.RemoteUnattended = {RemoteGrant{"key", "helper"}};
  // Save returns an error that is true when set, so ASSERT_FALSE means success here. For Login's
  // result it is the other way round: false means failure.
  ASSERT_FALSE(first.Save(Dir("state")));

  // The same server spelled with a trailing slash is the same server.
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL() + "/";
  cfg.Email = kEmail;
  cfg.Password = kPassword;
  auto again = client::Login(base::Context(), cfg);
  ASSERT_TRUE(again) << again.error();
  // Takes the newest request, so the check does not depend on how many registrations the setup
  // made itself.
  EXPECT_EQ(RequestOf(fc_.Requests(kRegister).back()).NodeToken, first.NodeToken);
  EXPECT_EQ(again->NodeID, first.NodeID);
  EXPECT_EQ(again->Via, 5u);
  EXPECT_TRUE(again->Backup.KeyEscrowed);
  EXPECT_EQ(again->Backup.Target, 7u);

  // The account exists on both servers with the same password, so the server URL is the only thing
  // that changes between the two logins.
  cfg.ServerURL = other.URL();
  auto moved = client::Login(base::Context(), cfg);
  ASSERT_TRUE(moved) << moved.error();
  auto reqs = other.Requests(kRegister);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(RequestOf(reqs[0]).NodeToken, "");
  // The key pair belongs to the device and moves along; the token does not, and must not be sent
  // to a server that did not issue it.
  EXPECT_EQ(RequestOf(reqs[0]).PublicKey, PublicOf(first.PrivateKey));
  EXPECT_EQ(moved->PrivateKey, first.PrivateKey);
  EXPECT_EQ(moved->ServerURL, other.URL());
  EXPECT_EQ(moved->NodeToken, other.TokenOf(moved->NodeID));
  EXPECT_FALSE(moved->Backup.KeyEscrowed);
  EXPECT_EQ(moved->Backup.Target, 0u);
  EXPECT_EQ(moved->Via, 0u);
  EXPECT_EQ(moved->Exit, control::Exit{});
  EXPECT_TRUE(moved->RemoteUnattended.empty());
  other.Stop();
}

TEST_F(RegisterTest, RegisterAnonymousRetriesOnlyATakenKeyOrARefusedToken) {
  struct Case {
    const char* name;
    bool forgotten;            // a saved account-less State whose token the server forgot
    std::vector<int> answers;  // scripted statuses before the model answers
    size_t requests;
    std::string error;  // empty: success
  };
  // The request count includes the scripted answers. With {409} the first request is refused and
  // the second reaches the model, making 2. With {409, 409} the single retry is refused as well,
  // and there is no third request.
  const Case cases[] = {
      {"409 then success", false, {409}, 2, ""},
      {"401 to the token then success", true, {}, 2, ""},
      {"500 fails at once", false, {500}, 1, "control: POST /api/v1/register: 500 boom"},
      {"409 twice", false, {409, 409}, 2, "could not register this PC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the key and token saved by one case from being picked up by the
    // next.
    std::string dir = "state" + std::to_string(n++);
    Config cfg = Cfg(dir);
    cfg.ServerURL = fc_.URL();
    std::optional<State> before;
    if (c.forgotten) {
      auto st = RegisterAnonymous(base::Context(), std::nullopt, cfg);
      ASSERT_TRUE(st) << st.error();
      before = *st;
      // The saved token stays in the folder but the server no longer knows it, so the next
      // registration that sends it gets a 401.
      fc_.Forget(st->NodeID);
    }
    // Drops the setup's registration so that the counts and reqs[0] below refer only to the call
    // under test. The scripted answers are queued after it for the same reason: the setup must not
    // use them up.
    fc_.ClearRequests();
    for (int status : c.answers) {
      fc_.Script(std::string(kRegister), {status, R"({"error":"boom"})"});
    }

    // No State is passed in, so the forgotten token can reach this call only through the state
    // folder.
    auto st = RegisterAnonymous(base::Context(), std::nullopt, cfg);
    auto reqs = fc_.Requests(kRegister);
    ASSERT_EQ(reqs.size(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    control::RegisterRequest first = RequestOf(reqs[0]), last = RequestOf(reqs.back());
    EXPECT_TRUE(first.Anonymous && last.Anonymous);
    EXPECT_TRUE(st->Anonymous);
    EXPECT_EQ(last.PublicKey, PublicOf(st->PrivateKey));
    if (before) {
      // The refused token went first; the retry registered afresh.
      EXPECT_EQ(first.NodeToken, before->NodeToken);
      EXPECT_EQ(last.NodeToken, "");
      EXPECT_NE(st->NodeToken, before->NodeToken);
      EXPECT_NE(st->VrinID, before->VrinID);
    } else {
      // A 409 means that the key is taken, so repeating the request with the same key could not
      // succeed.
      EXPECT_NE(first.PublicKey, last.PublicKey) << "a taken key is replaced";
    }
    auto saved = LoadState(cfg.StateDir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *st);
  }
}

TEST_F(RegisterTest, ApplyRegisterOverwritesAllButEmailAndVrinID) {
  State st;
  st.Email = "old@example.com";
  st.VrinID = "111222333";
  st.NodeID = 7;
  st.RelayAddr = "127.0.0.1:1";
  st.PollSeconds = 30;
  st.Peers = {control::Node{.ID = 9}};
  // Apart from the node id the response is empty. Relay address, poll interval and peers must be
  // cleared by it, while e-mail and Vrin ID survive because the response has none to put in their
  // place.
  control::RegisterResponse empty;
  empty.Node.ID = 3;
  applyRegister(st, empty, false);
  EXPECT_EQ(st.Email, "old@example.com");
  EXPECT_EQ(st.VrinID, "111222333");
  EXPECT_EQ(st.NodeID, 3u);
  EXPECT_EQ(st.RelayAddr, "");
  EXPECT_EQ(st.PollSeconds, 0);
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_FALSE(st.Anonymous);

  control::RegisterResponse full;
  full.Email = "new@example.com";
  full.Node.VrinID = "444555666";
  // Works on the State left by the first call. The response does carry an e-mail, so the empty
  // result shows that the account-less flag wins over it.
  applyRegister(st, full, true);
  EXPECT_EQ(st.Email, "") << "an account-less registration has no e-mail";
  EXPECT_EQ(st.VrinID, "444555666");
  EXPECT_TRUE(st.Anonymous);
}

TEST_F(RegisterTest, AnonLoopBacksOffUpTo320Seconds) {
  constexpr size_t kIdleWaiters = 3;
  Config cfg = Cfg("state");
  cfg.Anonymous = true;
  // The wait doubles from 5 s, reaching 320 s after six doublings, and then stays there; the
  // repeated last entry checks the cap.
  const std::vector<std::chrono::seconds> waits = {5s, 10s, 20s, 40s, 80s, 160s, 320s, 320s};
  // One failure more than there are waits: nine 503s cover the immediate try and the eight
  // retries. The tenth request is the first one the model answers.
  for (size_t i = 0; i <= waits.size(); i++) {
    fc_.Script(std::string(kRegister), {503, R"({"error":"busy"})"});
  }
  Started(std::nullopt, cfg);

  ASSERT_TRUE(fc_.WaitRequests(kRegister, 1));
  base::Time last = fc_.Requests(kRegister)[0].at;
  EXPECT_EQ(last, clock_.Now()) << "the first try is at once";
  for (size_t i = 0; i < waits.size(); i++) {
    SCOPED_TRACE(i);
    // An idle daemon parks this loop and its feature loops on the clock:
    // three in all.
    clock_.BlockUntilWaiters(kIdleWaiters);
    // Stops one second short of the deadline. For the 5 s wait the clock halts at 4 s, so a retry
    // that comes too early is stamped there and fails the exact comparison below.
    clock_.Advance(waits[i] - 1s);
    clock_.BlockUntilWaiters(kIdleWaiters);
    clock_.Advance(1s);
    // Request 0 was the immediate try, so wait i ends with request i + 1, and i + 2 requests must
    // have been seen by then.
    ASSERT_TRUE(fc_.WaitRequests(kRegister, i + 2));
    base::Time at = fc_.Requests(kRegister)[i + 1].at;
    EXPECT_EQ(at.Sub(last), waits[i]);
    last = at;
  }
  EXPECT_TRUE(WaitLog("vrin id: control: POST /api/v1/register: 503 busy"));

  clock_.BlockUntilWaiters(kIdleWaiters);
  // The ninth failure is again followed by the capped wait, after which the registration succeeds
  // and the tunnel can start.
  clock_.Advance(320s);
  ASSERT_TRUE(WaitLog("direct peer-to-peer"));
  Daemon& d = *daemons_.back();
  auto held = Held(d);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Anonymous);
  EXPECT_TRUE(Logged("this PC's Vrin ID is " + control::FormatVrinID(held->VrinID) +
                     "; nobody is logged in yet"));
  EXPECT_TRUE(Engine(d)) << "the network comes up";
}

TEST_F(RegisterTest, DaemonLoginWithAWrongPasswordKeepsTheTunnel) {
  State st = Registered("state");
  // Keeps the raw bytes, so the comparison after the failed login notices any change to the file's
  // content, not just to selected fields.
  std::string before = *base::ReadFile(base::JoinPath(Dir("state"), kStateFile));
  Daemon& d = Started(st, Cfg("state"));
  ASSERT_TRUE(Engine(d));
  PollAt(1);
  HoldPoll();  // the next loop's first poll would clear the last error

  base::Error err = d.Login(base::Context(), fc_.URL(), kEmail, "wrong", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "control: unauthorized: wrong e-mail or password");
  EXPECT_TRUE(Engine(d)) << "the tunnel is back up";
  EXPECT_EQ(Held(d)->NodeToken, st.NodeToken);
  // This can be read reliably only because the poll is held; see HoldPoll above.
  EXPECT_EQ(LastError(d), err.Message());
  EXPECT_EQ(*base::ReadFile(base::JoinPath(Dir("state"), kStateFile)), before);
  PollAt(2);  // and its sync loop polls again

  ASSERT_FALSE(d.Login(base::Context(), fc_.URL(), kEmail, kPassword, "renamed"));
  EXPECT_EQ(Held(d)->DeviceName, "renamed");
  // A successful login clears the error that the failed one left.
  EXPECT_EQ(LastError(d), "");
  EXPECT_TRUE(Engine(d));
  EXPECT_TRUE(Logged("logged in as \"renamed\" on \"ann@example.com's network\" (" +
                     Held(d)->NodeIP + ")"));
}

TEST_F(RegisterTest, LogoutOfAnAccountlessDeviceKeepsItUp) {
  Config cfg = Cfg("state");
  cfg.ServerURL = fc_.URL();
  auto st = RegisterAnonymous(base::Context(), std::nullopt, cfg);
  ASSERT_TRUE(st) << st.error();
  Daemon& d = Started(*st, Cfg("state"));

  ASSERT_FALSE(d.Logout(base::Context()));
  ASSERT_TRUE(Held(d));
  EXPECT_EQ(Held(d)->VrinID, st->VrinID);
  EXPECT_TRUE(Engine(d));
  EXPECT_TRUE(fs::exists(base::JoinPath(Dir("state"), kStateFile)));
  // There is no account to leave, so logging out succeeds without telling the server, and the
  // device keeps its Vrin ID.
  EXPECT_TRUE(fc_.Requests("POST /api/v1/logout").empty());
}

TEST_F(RegisterTest, LogoutKeepingAVrinIDKeepsOnlyTheDeviceSettings) {
  State st = Registered("state");
  st.Exit = {.ID = 4, .CountryCode = "de", .City = "Berlin"};
  st.Backup.Enabled = true;
  st.BackupStore.Enabled = true;
  st.Via = 12;
  st.ShareOff = true;
  st.RemoteOn = true;
  st.Update.Auto = true;
  st.Services = {control::Service{.Name = "web", .Port = 8080}};
  ASSERT_FALSE(st.Save(Dir("state")));
  Config cfg = Cfg("state");
  // This setting makes logout end in a fresh account-less registration. Without it, as in the
  // plain logout test below, the daemon is left with no State.
  cfg.Anonymous = true;
  Daemon& d = Started(st, cfg);

  ASSERT_FALSE(d.Logout(base::Context()));
  auto held = Held(d);
  ASSERT_TRUE(held);
  // Built from a new State with only the four kept fields copied in. Everything else set above,
  // such as exit, backup, sharing and services, must be back at its default for the comparison to
  // hold.
  State want;
  want.ServerURL = st.ServerURL;
  want.DeviceName = st.DeviceName;
  want.PrivateKey = st.PrivateKey;
  want.Update = st.Update;
  applyRegister(want, control::RegisterResponse{}, true);
  // Only the registration's own fields differ from a new State.
  want.NodeToken = held->NodeToken;
  want.NodeID = held->NodeID;
  want.NodeIP = held->NodeIP;
  want.NetworkID = held->NetworkID;
  want.NetworkName = held->NetworkName;
  want.NetworkCIDR = held->NetworkCIDR;
  want.RelayToken = held->RelayToken;
  want.PollSeconds = held->PollSeconds;
  want.Peers = held->Peers;
  want.VrinID = held->VrinID;
  EXPECT_EQ(*held, want);
  EXPECT_NE(held->NodeToken, st.NodeToken);
  EXPECT_FALSE(held->VrinID.empty());
  EXPECT_EQ(*LoadState(Dir("state")), *held);
  EXPECT_TRUE(Logged("logged out; this PC keeps Vrin ID " + control::FormatVrinID(held->VrinID)));
  EXPECT_TRUE(Engine(d));
}

TEST_F(RegisterTest, PlainLogoutRemovesTheStateFiles) {
  State st = Registered("state");
  ASSERT_FALSE(st.Save(Dir("state")));
  // Puts a backup and an unfinished temporary file beside the state file. Logout has to remove
  // these as well for the folder to end up empty.
  ASSERT_FALSE(writeSynced(base::JoinPath(Dir("state"), "state.json.bak"), "{}"));
  ASSERT_FALSE(writeSynced(base::JoinPath(Dir("state"), "state.json.tmp.1.1"), "{"));
  Daemon& d = Started(st, Cfg("state"));
  size_t registrations = fc_.Requests(kRegister).size();

  ASSERT_FALSE(d.Logout(base::Context()));
  EXPECT_FALSE(Held(d));
  EXPECT_FALSE(Engine(d));
  EXPECT_TRUE(fs::is_empty(Dir("state")));
  EXPECT_TRUE(Logged("logged out"));
  EXPECT_EQ(fc_.Requests("POST /api/v1/logout").size(), 1u);
  EXPECT_FALSE(fc_.NodeByToken(st.NodeToken)) << "the server was told";

  // Must come before the final count, since a task still running could register later. It also
  // destroys the daemon, so d may not be used from here on.
  daemons_.clear();  // joins every task the daemon started
  EXPECT_EQ(fc_.Requests(kRegister).size(), registrations) << "nothing registers again";
}

TEST_F(RegisterTest, DefaultServerURLPrefersTheStateThenTheConfiguration) {
  State st;
  st.ServerURL = "https://held.example";
  Config cfg = Cfg("state");
  cfg.DefaultServerURL = "https://configured.example";
  EXPECT_EQ(Daemon(st, cfg).defaultServerURL(), "https://held.example");
  EXPECT_EQ(Daemon(std::nullopt, cfg).defaultServerURL(), "https://configured.example");
  cfg.DefaultServerURL = "";
  // With neither a State nor a configured default there is still a built-in address; only its
  // scheme is checked, so the test does not depend on the host.
  EXPECT_TRUE(Daemon(std::nullopt, cfg).defaultServerURL().starts_with("https://"));
}

}  // namespace
}  // namespace zarkel::client

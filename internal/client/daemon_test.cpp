// The daemon's lifecycle and status record over in-memory TUN devices, and
// the pure rules behind them (peer lists, guests, addresses, host names).
#include "internal/client/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/netcfg/netcfg.h"
#include "internal/tun/memory.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"

namespace zarkel::client {

using namespace std::chrono_literals;

using testing::LogLines;

// Daemon's private members are reached through the static helpers below because TEST_F bodies are
// classes derived from this fixture, and C++ friendship is not inherited. A test that needs
// another private member gets a new helper here.
class DaemonTest : public ::testing::Test {
 protected:
  // A daemon on in-memory TUN devices that leaves the system's network
  // alone; its sync loop polls a closed loopback port.
  Config MemoryConfig() {
    Config cfg;
    // The factory makes a new device on every call, so a second Up after a Down does not get back
    // the device that the first one closed. The MTU passes through, while the name is fixed at
    // "mem0", which the expected log lines and network calls below repeat.
    cfg.TUNFactory = [](std::string_view, int mtu) -> base::Result<engine::SystemTUN> {
      return engine::SystemTUN{std::make_shared<tun::MemoryDevice>("mem0", mtu), "mem0"};
    };
    // A test that wants to see the network calls turns this off again and must then supply
    // cfg.Network itself, as the RecordingNetwork tests do.
    cfg.SkipNetcfg = true;
    cfg.STUNServers = std::vector<std::string>{};
    cfg.Logf = log_.Sink();
    return cfg;
  }

  // A state complete enough for Up to succeed without a login. Tests for failures spoil a single
  // field of it, so every field here has to stay valid.
  static State Identity(uint32_t id = 7, std::string ip = "100.64.0.7") {
    State st;
    st.ServerURL = "http://127.0.0.1:1";
    st.Email = "ann@example.com";
    st.DeviceName = "desk";
    // A fresh key on each call: two identities made with the same arguments still differ in their
    // key.
    st.PrivateKey = keys::NewPrivateKey()->String();
    st.NodeToken = "token";
    st.NodeID = id;
    st.NodeIP = std::move(ip);
    st.NetworkID = 1;
    st.NetworkName = "home";
    st.NetworkCIDR = "100.64.0.0/10";
    return st;
  }

  // The public key is new on each call, so calling this twice with the same id describes a node
  // that changed its key. Tests that need the same node again keep the returned value and reuse
  // it.
  static control::Node Peer(uint32_t id, std::string ip, std::vector<std::string> endpoints = {}) {
    control::Node n;
    n.ID = id;
    n.Name = "peer" + std::to_string(id);
    n.IP = std::move(ip);
    n.PublicKey = keys::NewPrivateKey()->Public().String();
    n.Endpoints = std::move(endpoints);
    return n;
  }

  // The private steps and fields this test looks at.
  static std::thread::id SyncLoop(Daemon& d) {
    // With no running thread the id equals a default std::thread::id(), which is how the tests
    // tell that the sync loop is gone.
    std::lock_guard lock(d.mu_);
    return d.sync_task_.get_id();
  }
  static std::shared_ptr<engine::Engine> Engine(Daemon& d) {
    std::lock_guard lock(d.mu_);
    // Hands out a shared owner, so a test can go on waiting on an engine that the daemon has
    // already replaced.
    return d.eng_;
  }
  static base::Error ApplyPeers(Daemon& d, const std::vector<control::Node>& nodes) {
    return d.applyPeers(nodes);
  }
  static std::string PeerPath(Daemon& d, uint32_t node) {
    std::lock_guard lock(d.mu_);
    // An empty string means there is no bind at all. That differs from "unknown", which the bind
    // itself answers for a node it does not have.
    return d.bind_ ? d.bind_->PeerPath(node) : "";
  }
  static void SetSessions(Daemon& d, std::vector<control::Session> sessions) {
    std::lock_guard lock(d.mu_);
    // This just stores the list. Peers and host routes follow at the next Up or ApplyPeers, so a
    // test calls one of those afterwards.
    d.sessions_ = std::move(sessions);
  }
  static void FailPeers(Daemon& d, base::Error err) {
    std::lock_guard lock(d.mu_);
    // Makes bring-up fail as if the engine had refused the peers. Passing an empty error clears
    // it.
    d.peers_fault_ = std::move(err);
  }
  static void OnStatusHoldsTunnel(Daemon& d, std::function<void()> fn) {
    // Stored without taking mu_, so set it before the GetStatus call that is meant to run it. The
    // same goes for the teardown hook below and Down.
    d.status_holds_tunnel_ = std::move(fn);
  }
  static void OnTeardownStep(Daemon& d, std::function<void(std::string_view)> fn) {
    d.teardown_step_ = std::move(fn);
  }
  static size_t EnginePeers(Daemon& d) {
    std::lock_guard lock(d.mu_);
    // Call this only while the network is up, since eng_ is used without a null check. A failed
    // engine status counts as zero peers.
    auto stats = d.eng_->Status();
    return stats ? stats->size() : 0;
  }

  // As a fixture member it outlives the Daemon objects local to a test body, so their log sink
  // stays valid through their destructors.
  LogLines log_;
};

// Where the stack-trace test parks a thread: a function of its own, so
// that its frame has a name to look for.
[[gnu::noinline]] void StacksProbeWait(std::mutex& mu, std::condition_variable& cv, bool& named,
                                       bool& done) {
  // The caller takes mu to wait for named. It can get it only once cv.wait below has released it,
  // so when the caller goes on, this thread is already parked inside this function.
  std::unique_lock lock(mu);
  named = true;
  cv.notify_all();
  // The predicate keeps a spurious wakeup from ending the wait before the trace is taken.
  cv.wait(lock, [&] { return done; });
}

namespace {

// The system's network configuration as a list of what was asked of it.
class RecordingNetwork : public netcfg::Network {
 public:
  base::Error apply_err;  // Apply fails with it
  base::Error add_err;    // AddHostRoute fails with it (after recording)

  // Returns a copy made under the lock, because the daemon's own threads may record a call while a
  // test compares the list.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Error Apply(const base::Context&, std::string_view ifname, const base::Prefix& prefix,
                    int mtu) override {
    record(fmt::format("apply {} {} {}", ifname, prefix.String(), mtu));
    return apply_err;
  }
  base::Error AddHostRoute(const base::Context&, std::string_view ifname,
                           const base::Addr& addr) override {
    record(fmt::format("add {} {}", ifname, addr.String()));
    return add_err;
  }
  base::Error RemoveHostRoute(const base::Context&, std::string_view ifname,
                              const base::Addr& addr) override {
    record(fmt::format("remove {} {}", ifname, addr.String()));
    return {};
  }
  base::Result<netcfg::Route> BestRoute(const base::Context&, const base::Addr&) override {
    // From here on, calls other than RestoreLeftoverDNS succeed without being recorded, so exact
    // comparisons of Calls() see just the apply, add, remove and DNS restore entries.
    return netcfg::Route{};
  }
  base::Error ApplyExit(const base::Context&, const netcfg::ExitConfig&) override { return {}; }
  base::Error RemoveExit(const base::Context&, const netcfg::ExitConfig&) override { return {}; }
  base::Error ApplyVia(const base::Context&, const netcfg::ViaConfig&) override { return {}; }
  base::Error RemoveVia(const base::Context&, const netcfg::ViaConfig&) override { return {}; }
  base::Error RestoreLeftoverDNS(const base::Context&) override {
    record("restore dns");
    return {};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::vector<control::Node> Nodes(std::initializer_list<std::pair<uint32_t, std::string>> list) {
  std::vector<control::Node> out;
  for (const auto& [id, eps] : list) {
    control::Node n;
    n.ID = id;
    n.IP = fmt::format("100.64.0.{}", id);
    n.PublicKey = fmt::format("key{}", id);
    if (!eps.empty()) n.Endpoints = {eps};
    out.push_back(n);
  }
  return out;
}

// The question is asked from the new list's side. A node that left does not count, and neither
// does a new one without endpoints, but a known node whose endpoints differ does, even when they
// are now empty.
TEST(PeerLists, CandidatesChanged) {
  struct Case {
    const char* name;
    std::vector<control::Node> before, now;
    bool want;
  } cases[] = {
      {"unchanged", Nodes({{1, "192.0.2.1:1"}}), Nodes({{1, "192.0.2.1:1"}}), false},
      {"a node left", Nodes({{1, "192.0.2.1:1"}, {2, "192.0.2.2:1"}}), Nodes({{1, "192.0.2.1:1"}}),
       false},
      {"new node without endpoints", Nodes({{1, "192.0.2.1:1"}}),
       Nodes({{1, "192.0.2.1:1"}, {2, ""}}), false},
      {"new node with endpoints", Nodes({{1, "192.0.2.1:1"}}),
       Nodes({{1, "192.0.2.1:1"}, {2, "192.0.2.2:1"}}), true},
      {"endpoint moved", Nodes({{1, "192.0.2.1:1"}}), Nodes({{1, "192.0.2.1:2"}}), true},
      {"endpoints gone", Nodes({{1, "192.0.2.1:1"}}), Nodes({{1, ""}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(candidatesChanged(c.before, c.now), c.want) << c.name;
}

TEST(PeerLists, SamePeersAndSameGuestsLookAtIdKeyAndAddressOnly) {
  auto base = Nodes({{1, "192.0.2.1:1"}, {2, ""}});
  // Node 1 gets another endpoint as well as another place in the list, so one case covers both
  // differences that must not matter.
  auto reordered = Nodes({{2, ""}, {1, "192.0.2.9:9"}});
  auto rekeyed = base;
  rekeyed[1].PublicKey = "other";
  auto readdressed = base;
  readdressed[0].IP = "100.64.9.9";
  auto renamed = base;
  renamed[0].Name = "new name";
  // The member now is a reference, and the "one fewer" case binds it to a temporary list. Brace
  // initialization of the aggregate extends that temporary's life to that of cases; a constructor
  // taking a reference would not.
  struct Case {
    const char* name;
    const std::vector<control::Node>& now;
    bool want;
  } cases[] = {
      {"order and endpoints differ", reordered, true},
      {"a name differs", renamed, true},
      {"a key differs", rekeyed, false},
      {"an address differs", readdressed, false},
      {"one fewer", Nodes({{1, ""}}), false},
  };
  // Both functions must follow the same rule, so each case is checked against both.
  for (const auto& c : cases) {
    EXPECT_EQ(samePeers(base, c.now), c.want) << c.name;
    EXPECT_EQ(sameGuests(base, c.now), c.want) << c.name;
  }
}

TEST(PeerLists, GuestsAreUnexpiredGuestSessionsOutsideTheNetworkOncePerNode) {
  // A fixed time handed to guests() makes the boundary case exact: the session with 0s left ends
  // at precisely this instant and still counts, while the one with -1s does not.
  base::Time now = base::Time::Unix(1'700'000'000);
  auto session = [&](int64_t id, uint32_t node, bool guest, base::Duration left) {
    control::Session s;
    s.ID = id;
    s.Peer.ID = node;
    s.Guest = guest;
    s.Until = now.Add(left);
    return s;
  };
  std::vector<control::Session> sessions = {
      session(1, 50, true, 1min),   // kept
      session(2, 51, true, -1s),    // expired
      session(3, 52, false, 1min),  // not a guest
      session(4, 1, true, 1min),    // already a peer of the network
      session(5, 53, true, 0s),     // ends right now: not passed yet
      session(6, 50, true, 2min),   // the same guest again
  };
  std::vector<uint32_t> ids;
  for (const auto& g : guests(sessions, Nodes({{1, ""}}), now)) ids.push_back(g.ID);
  // Of the six sessions, 51 has expired, 52 is no guest, 1 is already in the network and the
  // second 50 is a repeat, which leaves 50 and 53.
  EXPECT_EQ(ids, (std::vector<uint32_t>{50, 53}));
}

// An IPv4 address written in its IPv6-mapped form comes back as plain IPv4, so the two spellings
// compare equal later. A missing port, a port above 65535 and an empty text are errors. The
// localhost case goes by name and expects the IPv4 loopback address.
TEST(ResolveUDP, LiteralsNamesAndBadTexts) {
  struct Case {
    const char* text;
    const char* want;  // null: an error
  } cases[] = {
      {"192.0.2.1:3478", "192.0.2.1:3478"},
      {"[::ffff:192.0.2.1]:3478", "192.0.2.1:3478"},
      {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"localhost:41641", "127.0.0.1:41641"},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:99999", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolveUDP(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->String(), c.want) << c.text;
  }
}

// Exactly one trailing ".local" is cut, dot included and case-sensitive. So "local" stays as it
// is, ".local" becomes empty, and an ending in the middle of a name is left alone.
TEST(Hostname, OnlyTheLowerCaseLocalEndingGoes) {
  EXPECT_EQ(withoutLocal("studio.local"), "studio");
  EXPECT_EQ(withoutLocal("studio.LOCAL"), "studio.LOCAL");
  EXPECT_EQ(withoutLocal(".local"), "");
  EXPECT_EQ(withoutLocal("local"), "local");
  EXPECT_EQ(withoutLocal("a.local.lan"), "a.local.lan");
  EXPECT_NE(hostnameOr(), "");
}

// A thread parked at a known place shows up with its name, a state and
// the frames that lead there, by function name.
TEST(Stacks, EveryThreadWithItsFramesByName) {
  std::mutex mu;
  std::condition_variable cv;
  bool named = false, done = false;
  // The thread names itself before StacksProbeWait sets named, so the trace cannot catch it under
  // its old name. Linux limits a thread name to 15 characters, and this one uses all of them.
  std::thread t([&] {
    ::pthread_setname_np(::pthread_self(), "zk-stacks-probe");
    StacksProbeWait(mu, cv, named, done);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return named; });
  }
  // Taken while done is still false, so the probe thread cannot have left its wait.
  std::string text = Stacks();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The join comes before the first ASSERT: returning early with a joinable std::thread would end
  // the whole test process.
  t.join();
  EXPECT_TRUE(text.substr(0, text.find('\n')).ends_with(" threads")) << text;
  auto at = text.find(" zk-stacks-probe [");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out this thread's part, up to the header of the next thread. If it is the last one, find
  // returns npos and substr simply runs to the end of the text.
  std::string block = text.substr(at, text.find("\nthread ", at) - at);
  EXPECT_THAT(block, ::testing::ContainsRegex(R"(^ zk-stacks-probe \[[A-Z]\]
  #0 )")) << block;
  EXPECT_THAT(block, ::testing::HasSubstr("zarkel::client::StacksProbeWait(")) << block;
  // The asking thread traces itself.
  EXPECT_THAT(text, ::testing::HasSubstr("zarkel::client::Stacks")) << text;
}

// The limit itself is outside the window: a handshake 179 seconds old counts as connected, one 180
// seconds old does not.
TEST(PeerStatusRecord, ConnectedOnlyWithinThreeMinutesOfTheHandshake) {
  base::Time now = base::Time::Unix(1'700'000'000);
  keys::PublicKey key = keys::NewPrivateKey()->Public();
  control::Node node;
  node.ID = 3;
  node.PublicKey = key.String();
  engine::StatusMap stats;
  auto with_handshake = [&](base::Time hs) {
    // Replaces the entry for the same key on each call, so each check sees just the handshake time
    // it passed in.
    stats[key] = engine::PeerStatus{key, "node:3", hs, 10, 20};
    return peerStatus(node, "relay", &stats, now);
  };
  EXPECT_TRUE(with_handshake(now.Add(-179s)).Connected);
  EXPECT_FALSE(with_handshake(now.Add(-180s)).Connected);
  // A zero time stands for no handshake yet. The byte counters are reported all the same,
  // independent of Connected.
  PeerStatus never = with_handshake(base::Time());
  EXPECT_FALSE(never.Connected);
  EXPECT_EQ(never.RxBytes, 10u);

  PeerStatus p = with_handshake(now.Add(-5s));
  EXPECT_EQ(p.Path, "relay");
  EXPECT_EQ(p.TxBytes, 20u);
  EXPECT_EQ(p.ID, 3u);

  control::Node unknown = node;
  unknown.PublicKey = keys::NewPrivateKey()->Public().String();
  control::Node garbled = node;
  garbled.PublicKey = "not a key";
  // A node the engine has no entry for and a node whose key cannot be parsed end the same way,
  // with zero counters and no handshake, not with an error.
  for (const auto& n : {unknown, garbled}) {
    PeerStatus z = peerStatus(n, "", &stats, now);
    EXPECT_FALSE(z.Connected);
    EXPECT_EQ(z.RxBytes, 0u);
    EXPECT_TRUE(z.LastHandshake.IsZero());
  }
}

TEST_F(DaemonTest, StatusWithoutIdentity) {
  Daemon d(std::nullopt, MemoryConfig());
  Status s = d.GetStatus();
  EXPECT_EQ(s.State, "needs_login");
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Node, control::Node{});
  // Checks the encoded form that readers of the status receive: without an identity the lists are
  // null rather than [], while the node object is present with empty fields.
  auto json = *base::json::Parse(base::json::Encode(s));
  EXPECT_TRUE(json["peers"].is_null());
  EXPECT_TRUE(json["services"].is_null());
  EXPECT_EQ(json["node"]["os"], "");
  EXPECT_EQ(json["file_share"].dump(), R"({"supported":false,"enabled":false})");
  EXPECT_EQ(json["public_addr"], "");
}

TEST_F(DaemonTest, StatusOfAnIdentityWhileDown) {
  struct Case {
    const char* vrin_id;
    const char* shown;
  } ids[] = {{"123456789", "123 456 789"}, {"12345678", "12345678"}};
  // These daemons are never brought up, so what the status shows comes from the stored state
  // alone. Nine digits are shown in groups of three; the eight-digit text does not fit that
  // pattern and stays unchanged.
  for (const auto& c : ids) {
    State st = Identity();
    st.VrinID = c.vrin_id;
    Daemon d(st, MemoryConfig());
    Status s = d.GetStatus();
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.Node.VrinID, c.shown);
    EXPECT_EQ(s.Node.OS, control::kOS);
    EXPECT_EQ(s.Node.Name, "desk");
    EXPECT_EQ(s.Network.CIDR, "100.64.0.0/10");
    EXPECT_EQ(s.Email, "ann@example.com");
  }

  struct Alert {
    const char* name;
    const char* level;
    std::vector<std::string> acked;
    const char* want;
  } alerts[] = {
      {"ransomware", "ransomware", {}, "snap-2"},
      {"acknowledged", "ransomware", {"snap-1", "snap-2"}, ""},
      {"threat", "threat", {}, ""},
  };
  // An alert is shown, as the name of its First snapshot, when its level is "ransomware" and that
  // snapshot is not among the acknowledged ones. Acknowledging "snap-2" silences the second case,
  // and the third has the wrong level.
  for (const auto& c : alerts) {
    State st = Identity();
    st.LastBackup = BackupResult{};
    st.LastBackup->Alert = backup::Alert{.Level = c.level, .First = "snap-2"};
    st.Backup.Acked = c.acked;
    Daemon d(st, MemoryConfig());
    EXPECT_EQ(d.GetStatus().BackupAlert, c.want) << c.name;
  }
}

TEST_F(DaemonTest, StateWordWhileUp) {
  {
    Daemon d(Identity(), MemoryConfig());
    // A base::Error is true when it holds an error, so ASSERT_FALSE around a call means that it
    // must succeed.
    ASSERT_FALSE(d.Up());
    Status s = d.GetStatus();
    EXPECT_EQ(s.State, "connected") << "no peers: nothing to wait for";
    EXPECT_TRUE(s.Running);
    EXPECT_EQ(s.Interface, "mem0");
    EXPECT_FALSE(s.Since.IsZero());
    EXPECT_FALSE(s.RelayConnected);
    EXPECT_EQ(s.PublicAddr, "");
    d.Down();
    s = d.GetStatus();
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_EQ(s.Interface, "");
    EXPECT_FALSE(s.Since.IsZero()) << "kept after the network went down";
  }
  {
    State st = Identity();
    // An anonymous identity can run the tunnel but does not count as logged in, so State says
    // "needs_login" even though Running is true.
    st.Anonymous = true;
    st.Email.clear();
    Daemon d(st, MemoryConfig());
    ASSERT_FALSE(d.Up());
    Status s = d.GetStatus();
    EXPECT_EQ(s.State, "needs_login");
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_TRUE(s.Running);
  }
  {
    State st = Identity();
    // Neither peer ever completes a handshake, which keeps the state at "connecting". Without
    // peers, as in the first block, the same daemon would say "connected".
    st.Peers = {Peer(8, "100.64.0.8", {"192.0.2.8:41641"}), Peer(9, "100.64.0.9")};
    Daemon d(st, MemoryConfig());
    ASSERT_FALSE(d.Up());
    Status s = d.GetStatus();
    EXPECT_EQ(s.State, "connecting");
    ASSERT_EQ(s.Peers.size(), 2u);
    EXPECT_EQ(s.Peers[0].Path, "searching");
    EXPECT_EQ(s.Peers[1].Name, "peer9");
    EXPECT_FALSE(s.Peers[0].Connected);
  }
}

TEST_F(DaemonTest, RelayChoiceShowsInTheUpLine) {
  struct Case {
    const char* addr;
    const char* token;
    const char*
        line;  // the line after "up: mem0 is 100.64.0.7/10 on network "home" (100.64.0.0/10), "
    const char* relay_line;  // an extra line about the relay, or null
  } cases[] = {
      {"", "00112233445566778899aabbccddeeff", "direct peer-to-peer", nullptr},
      {"127.0.0.1:9", "00112233445566778899aabbccddeeff",
       "direct peer-to-peer with relay fallback 127.0.0.1:9", nullptr},
      {"[::ffff:127.0.0.1]:9", "00112233445566778899AABBCCDDEEFF",
       "direct peer-to-peer with relay fallback 127.0.0.1:9", nullptr},
      {"127.0.0.1:9", "00112233445566778899aabbccddee", "direct peer-to-peer", nullptr},
      {"bad", "00112233445566778899aabbccddeeff", "direct peer-to-peer",
       "relay address \"bad\" unusable ("},
  };
  // The relay is used when the address parses and the token is 32 hex digits, in either case. The
  // 30-digit token drops the relay without a word, the bad address drops it with a line of its
  // own, and in both cases Up still succeeds with direct paths.
  for (const auto& c : cases) {
    // Each case logs into its own record; the fixture's log_ would add up the "up: " lines of the
    // cases before it.
    LogLines log;
    Config cfg = MemoryConfig();
    cfg.Logf = log.Sink();
    State st = Identity();
    st.RelayAddr = c.addr;
    st.RelayToken = c.token;
    Daemon d(st, cfg);
    ASSERT_FALSE(d.Up()) << c.addr;
    std::string up =
        fmt::format("up: mem0 is 100.64.0.7/10 on network \"home\" (100.64.0.0/10), {}", c.line);
    EXPECT_EQ(log.Count(up), 1u) << c.addr << " " << c.token;
    EXPECT_EQ(log.Count("up: "), 1u);
    EXPECT_EQ(log.Count("relay address "), c.relay_line ? 1u : 0u) << c.addr;
    if (c.relay_line) {
      EXPECT_EQ(log.Count(c.relay_line), 1u);
    }
  }
}

TEST_F(DaemonTest, BadIdentityFailsUpAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(State&)> spoil;
    const char* want;
  } cases[] = {
      {"key", [](State& s) { s.PrivateKey = "short"; },
       "invalid private key in state; log in again"},
      {"ip", [](State& s) { s.NodeIP = "100.64.0"; }, "node ip: "},
      {"cidr", [](State& s) { s.NetworkCIDR = "100.64.0.0"; }, "network cidr: "},
  };
  for (const auto& c : cases) {
    State st = Identity();
    c.spoil(st);
    Daemon d(st, MemoryConfig());
    base::Error err = d.Up();
    ASSERT_TRUE(err) << c.name;
    // The full text is compared with the status instead, because what follows the prefix for the
    // ip and cidr cases comes from the parser.
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err;
    Status s = d.GetStatus();
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.LastError, err.Message());
  }

  Config cfg = MemoryConfig();
  cfg.TUNFactory = [](std::string_view, int) -> base::Result<engine::SystemTUN> {
    // The wrapping by Up has to keep the cause: the message gains "create tun: " in front, and
    // base::Is must still find ErrNotExist underneath.
    return std::unexpected(base::Errno("open", "/dev/net/tun", ENOENT));
  };
  Daemon d(Identity(), cfg);
  base::Error err = d.Up();
  EXPECT_EQ(err.Message(), "create tun: open /dev/net/tun: no such file or directory");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_FALSE(d.GetStatus().Running);
}

TEST_F(DaemonTest, UpWithoutIdentityIsNotLoggedInAndNotAnError) {
  Daemon d(std::nullopt, MemoryConfig());
  base::Error err = d.Up();
  EXPECT_TRUE(base::Is(err, errNotLoggedIn));
  EXPECT_EQ(err.Message(), "not logged in; run: zarkel login --server URL");
  // Being logged out is a normal condition, so the caller gets the error but the status does not
  // keep it as a last failure.
  EXPECT_EQ(d.GetStatus().LastError, "");
  d.Down();  // down while down: nothing to do, nothing said
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(DaemonTest, UpTwiceKeepsOneTunnelAndOneSyncLoop) {
  Daemon d(Identity(), MemoryConfig());
  ASSERT_FALSE(d.Up());
  std::thread::id loop = SyncLoop(d);
  ASSERT_NE(loop, std::thread::id());
  ASSERT_FALSE(d.Up());
  // The same thread id shows that the second Up neither restarted nor doubled the loop.
  EXPECT_EQ(SyncLoop(d), loop);
  EXPECT_EQ(log_.Count("up: "), 1u);
  d.Down();
  EXPECT_EQ(SyncLoop(d), std::thread::id());
  EXPECT_EQ(log_.Count("down"), 1u);
  ASSERT_FALSE(d.Up());
  // Compared with the empty id and not with loop, because the system may reuse the id of a thread
  // that has ended.
  EXPECT_NE(SyncLoop(d), std::thread::id());
}

TEST_F(DaemonTest, PeersReachTheBindEvenWithoutAnEngineKey) {
  State st = Identity();
  control::Node keyless = Peer(8, "100.64.0.8", {"192.0.2.8:41641"});
  // The bind knows nodes by number and the engine knows them by public key, so an unreadable key
  // keeps the node out of the engine alone. The node's path can still be tracked.
  keyless.PublicKey = "not base64";
  control::Node good = Peer(9, "100.64.0.9", {"192.0.2.9:41641"});
  st.Peers = {keyless, good};
  Daemon d(st, MemoryConfig());
  ASSERT_FALSE(d.Up());
  EXPECT_EQ(PeerPath(d, 8), "searching") << "its endpoints reached the bind";
  EXPECT_EQ(EnginePeers(d), 1u) << "but no engine peer";

  // ApplyPeers takes the complete new list. Node 8 is missing from it and therefore goes, while
  // node 9 keeps its state.
  ASSERT_FALSE(ApplyPeers(d, {good}));
  EXPECT_EQ(PeerPath(d, 8), "unknown") << "a node that left is removed from the bind";
  EXPECT_EQ(PeerPath(d, 9), "searching");
  ASSERT_EQ(d.GetStatus().Peers.size(), 1u);
}

TEST_F(DaemonTest, StatusDuringUpAndDownSeesAWholeTunnelOrNone) {
  State st = Identity();
  st.Peers = {Peer(8, "100.64.0.8", {"192.0.2.8:41641"})};
  Daemon d(st, MemoryConfig());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      Status s = d.GetStatus();
      // Interface and Running must agree within one status record, even if the tunnel changes
      // while the record is being built. A status put together under separate locks could break
      // this.
      EXPECT_EQ(s.Interface.empty(), !s.Running);
      // The peers come to the bind just after the tunnel is up.
      for (const auto& p : s.Peers) {
        // The conditional binds more loosely than the ||: while running, the path is "searching"
        // or "unknown"; otherwise it must be empty.
        EXPECT_TRUE(s.Running ? p.Path == "searching" || p.Path == "unknown" : p.Path.empty())
            << p.Path;
      }
    }
  });
  for (int i = 0; i < 10; i++) {
    ASSERT_FALSE(d.Up());
    d.Down();
  }
  done = true;
  reader.join();
}

// A Down that comes while a status read holds the engine and the bind
// waits for that read before closing them.
TEST_F(DaemonTest, TeardownWaitsForAStatusReadHoldingTheTunnel) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  State st = Identity();
  st.Peers = {Peer(8, "100.64.0.8", {"192.0.2.8:41641"})};
  Daemon d(st, MemoryConfig());
  ASSERT_FALSE(d.Up());
  // The hook runs on the thread that executes Down, hence the lock around steps. The notify wakes
  // the status read held up below.
  OnTeardownStep(d, [&](std::string_view step) {
    std::lock_guard lock(mu);
    steps.emplace_back(step);
    cv.notify_all();
  });
  // Declared outside the hook so that the thread can be joined after GetStatus has returned.
  // Joining it inside the hook would deadlock, as Down waits for that very read.
  std::thread down;
  OnStatusHoldsTunnel(d, [&] {
    down = std::thread([&] { d.Down(); });
    // Teardown has now either closed the engine under this read or waits
    // for it.
    std::unique_lock lock(mu);
    // Waits for the first step, whichever it is. A teardown that did not wait for the read would
    // report "closed" first, and the comparison at the end would fail instead of the test hanging.
    cv.wait(lock, [&] { return !steps.empty(); });
  });
  Status s = d.GetStatus();
  down.join();
  // The read had taken hold of the tunnel before Down began, so it still describes the running
  // network.
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Peers.size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(steps, (std::vector<std::string>{"waiting", "closed"}))
      << "the engine was closed while a status read was using it";
}

TEST_F(DaemonTest, GuestsGetHostRoutesWhileTheNetworkIsUp) {
  auto net = std::make_shared<RecordingNetwork>();
  Config cfg = MemoryConfig();
  cfg.SkipNetcfg = false;
  cfg.Network = net;
  State st = Identity();
  control::Node member = Peer(8, "100.64.0.8");
  st.Peers = {member};
  Daemon d(st, cfg);
  control::Session visit;
  visit.Guest = true;
  visit.Until = base::Time::Now().Add(1h);
  visit.Peer = Peer(50, "100.64.0.50");
  // The guest is known before Up, so bring-up itself has to set the route.
  SetSessions(d, {visit});
  ASSERT_FALSE(d.Up());
  // The order matters: the interface gets its address and MTU before a route is pointed at it.
  EXPECT_EQ(net->Calls(),
            (std::vector<std::string>{"apply mem0 100.64.0.7/10 1280", "add mem0 100.64.0.50"}));
  EXPECT_EQ(EnginePeers(d), 2u) << "the guest is a peer of the tunnel too";
  EXPECT_EQ(d.GetStatus().Peers.size(), 1u) << "but not listed among the network's";

  // A route that failed still counts as set: it is not tried again, and
  // it is removed when the guest leaves.
  net->add_err = base::NewError("route: permission denied");
  control::Session second = visit;
  second.Peer = Peer(51, "100.64.0.51");
  SetSessions(d, {visit, second});
  // The member list is the same as before, so this also shows that a change among the guests alone
  // is enough to update the routes.
  ASSERT_FALSE(ApplyPeers(d, {member}));
  EXPECT_EQ(log_.Count("remote desktop: route to 100.64.0.51: route: permission denied"), 1u);
  SetSessions(d, {visit});
  ASSERT_FALSE(ApplyPeers(d, {member}));
  EXPECT_EQ(net->Calls().back(), "remove mem0 100.64.0.51");

  d.Down();
  // Bringing the network down takes away the route of the guest whose session is still running.
  EXPECT_EQ(net->Calls().back(), "remove mem0 100.64.0.50");
  size_t calls = net->Calls().size();
  ASSERT_FALSE(ApplyPeers(d, {member}));  // down: routes stay as they are
  EXPECT_EQ(net->Calls().size(), calls);
}

// When the engine refuses the peers at bring-up, nothing of the tunnel
// stays: no engine, no TUN device, no sync loop, and Up reports the error.
TEST_F(DaemonTest, RefusedPeersTakeTheNewTunnelDown) {
  // The test keeps its own owner of the device, so it can check after the failed Up that the
  // daemon closed it.
  auto mem = std::make_shared<tun::MemoryDevice>("mem0", 1280);
  Config cfg = MemoryConfig();
  cfg.TUNFactory = [mem](std::string_view, int) -> base::Result<engine::SystemTUN> {
    return engine::SystemTUN{mem, "mem0"};
  };
  Daemon d(Identity(), cfg);
  FailPeers(d, base::NewError("engine: set peers: wg: refused"));
  base::Error err = d.Up();
  EXPECT_EQ(err.Message(), "engine: set peers: wg: refused");
  Status s = d.GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Interface, "");
  EXPECT_EQ(s.LastError, err.Message());
  // With no sync loop left, nothing would retry in the background; the caller has to call Up
  // again.
  EXPECT_EQ(SyncLoop(d), std::thread::id());
  EXPECT_EQ(log_.Count("down"), 1u);
  std::vector<uint8_t> packet(20, 0);
  EXPECT_TRUE(mem->Inject(packet)) << "the TUN device is closed";

  FailPeers(d, {});
  ASSERT_FALSE(d.Up()) << "a later Up builds the tunnel afresh";
  EXPECT_TRUE(d.GetStatus().Running);
}

// A TUN device that fails for good (its interface deleted) takes the
// network down: the status says disconnected with the reason, the log says
// it once, and Up builds a fresh tunnel. Up may also come before the
// daemon has noticed, and Down at the same moment as the failure.
TEST_F(DaemonTest, AnEndedTunnelDeviceTakesTheNetworkDown) {
  // Guards made, since the factory appends to it during Up while newest() reads it.
  std::mutex made_mu;
  std::vector<std::shared_ptr<tun::MemoryDevice>> made;
  auto newest = [&] {
    std::lock_guard lock(made_mu);
    return made.back();
  };
  Config cfg = MemoryConfig();
  cfg.TUNFactory = [&](std::string_view, int mtu) -> base::Result<engine::SystemTUN> {
    auto mem = std::make_shared<tun::MemoryDevice>("mem0", mtu);
    std::lock_guard lock(made_mu);
    made.push_back(mem);
    return engine::SystemTUN{mem, "mem0"};
  };
  const base::Error gone = base::Errno("read", "mem0", EBADFD);
  const std::string reason = "the tunnel device mem0 stopped: ";
  Daemon d(Identity(), cfg);
  ASSERT_FALSE(d.Up());
  ASSERT_NE(d.GetStatus().State, "disconnected");

  newest()->FailReads(gone, 1);
  // The teardown is started by the daemon itself, not by a call of this test, so the test waits
  // for its log line before it reads the status.
  ASSERT_TRUE(log_.WaitFor("down")) << log_.All();
  Status s = d.GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_THAT(s.LastError,
              ::testing::AllOf(::testing::StartsWith(reason), ::testing::EndsWith(gone.Message())));
  EXPECT_EQ(s.Interface, "");
  EXPECT_EQ(SyncLoop(d), std::thread::id());
  EXPECT_EQ(log_.Count(reason), 1u) << log_.All();

  ASSERT_FALSE(d.Up());
  s = d.GetStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_NE(s.State, "disconnected");
  EXPECT_EQ(s.LastError, "");
  EXPECT_NE(SyncLoop(d), std::thread::id());
  {
    std::lock_guard lock(made_mu);
    // One device for each of the two successful Up calls: noticing the failure built no new one by
    // itself.
    EXPECT_EQ(made.size(), 2u);
  }

  // Up right after the failure, whether or not the daemon has seen it yet,
  // runs a live device; Down at the moment of a failure leaves the network
  // down. The reason is logged at most once for each device that failed,
  // and always when Up found it ended.
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    auto mem = newest();
    // Holds the engine of the device about to fail, so its Done can be awaited even if the daemon
    // lets go of it in the meantime.
    auto failed = Engine(d);
    mem->FailReads(gone, 1);
    // The engine has certainly ended now, but the daemon may or may not have reacted. Up has to
    // cope with both.
    ASSERT_TRUE(failed->Done().Wait(5s));
    ASSERT_FALSE(d.Up());
    // An Up that merely saw an existing tunnel and returned early, as a repeated Up does on a
    // healthy one, would leave the ended engine in place.
    EXPECT_FALSE(Engine(d)->Done().Done());
    EXPECT_NE(newest(), mem);

    // Here the failure races with Down. Either may win, so the reason may or may not be logged for
    // this device.
    newest()->FailReads(gone, 1);
    d.Down();
    EXPECT_FALSE(d.GetStatus().Running);
    ASSERT_FALSE(d.Up());
  }
  d.Down();
  // One device failed before the loop and two fail in each of the ten rounds, so at most 1 + 10 *
  // 2 = 21 lines. The failures that Up ran into must be logged, which gives at least 1 + 10 = 11;
  // those racing with Down are optional.
  EXPECT_LE(log_.Count(reason), 21u);
  EXPECT_GE(log_.Count(reason), 11u);
}

// DNS settings a crashed run left behind are put back at start, before
// the tunnel is configured.
TEST_F(DaemonTest, StartRestoresLeftoverDNSFirst) {
  auto net = std::make_shared<RecordingNetwork>();
  Config cfg = MemoryConfig();
  cfg.SkipNetcfg = false;
  cfg.Network = net;
  Daemon d(Identity(), cfg);
  ASSERT_FALSE(d.Start(base::Context::Background()));
  d.Stop();
  auto calls = net->Calls();
  // A lower bound, because just the first two calls matter here.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "restore dns");
  EXPECT_EQ(calls[1], "apply mem0 100.64.0.7/10 1280");
}

TEST_F(DaemonTest, FailedSystemConfigurationTakesTheTunnelDown) {
  auto net = std::make_shared<RecordingNetwork>();
  net->apply_err = base::NewError("ip addr add: exit status 2: RTNETLINK answers: denied");
  Config cfg = MemoryConfig();
  cfg.SkipNetcfg = false;
  cfg.Network = net;
  Daemon d(Identity(), cfg);
  base::Error err = d.Up();
  EXPECT_EQ(err.Message(), "configure mem0: ip addr add: exit status 2: RTNETLINK answers: denied");
  Status s = d.GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.LastError, err.Message());
  EXPECT_EQ(SyncLoop(d), std::thread::id());
  // The "up" line is written once the system configuration has succeeded, so a failed attempt must
  // not announce itself.
  EXPECT_EQ(log_.Count("up: "), 0u);
}

TEST_F(DaemonTest, StopRunsOnceForEveryCaller) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  Daemon d(Identity(), MemoryConfig());
  ASSERT_FALSE(d.Start(parent));
  EXPECT_TRUE(d.GetStatus().Running);

  // The parent's end (the watcher) and a local API request both stop it.
  std::thread api([&] { d.Stop(); });
  // Cancelling the parent makes the watcher stop the daemon while the api thread calls Stop as
  // well, so the two overlap in either order.
  cancel();
  d.Wait();
  api.join();
  // A late caller, after everything has ended, returns without doing the work again; the single
  // "down" line below confirms it.
  d.Stop();
  EXPECT_EQ(log_.Count("down"), 1u);
  EXPECT_FALSE(d.GetStatus().Running);
  EXPECT_TRUE(d.Up()) << "a stopped daemon brings nothing up again";
  EXPECT_FALSE(d.GetStatus().Running);
}

TEST_F(DaemonTest, StartWithoutIdentityWaitsIdle) {
  Daemon d(std::nullopt, MemoryConfig());
  ASSERT_FALSE(d.Start(base::Context::Background()));
  // Comparing the whole log shows that no tunnel was attempted and no error reported.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"idle: no identity yet, waiting for login"});
  d.Stop();
  d.Wait();
}

// Stop ends a login that waits for the control server (it holds the
// state-change lock) instead of waiting behind it: the service manager
// gives a stop only a few seconds.
TEST_F(DaemonTest, StopEndsALoginInFlight) {
  testing::FakeControl server;
  ASSERT_FALSE(server.Start());
  server.AddAccount("ann@example.com", "secret");
  // The server holds its answer to the register request until open() cancels this context.
  auto [gate, open] = base::WithCancel(base::Context());
  testing::Scripted held;
  held.hold = gate;
  held.pass = true;
  server.Script("POST /api/v1/register", held);
  std::string tmpl = (std::filesystem::temp_directory_path() / "daemon_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  Config cfg = MemoryConfig();
  cfg.StateDir = tmpl;
  Daemon d(std::nullopt, cfg);
  ASSERT_FALSE(d.Start(base::Context::Background()));

  base::Error login_err;
  std::thread login([&] {
    login_err = d.Login(base::Context::Background(), server.URL(), "ann@example.com", "secret",
                        "desk");
  });
  // Makes sure the login is really waiting for the server before Stop is called; otherwise Stop
  // could win before the request went out.
  ASSERT_TRUE(server.WaitRequests("POST /api/v1/register", 1));
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    d.Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  {
    // The bound only ends a broken test; the server holds the login for good.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stopped; }))
        << "Stop waited behind the login";
  }
  // Opened in any case, also after a failed expectation, so that both threads can finish and be
  // joined. That is also why the check above is an EXPECT and not an ASSERT.
  open();
  stopper.join();
  login.join();
  // The error must say that the login was cancelled, not that the connection failed.
  EXPECT_TRUE(base::Is(login_err, base::ErrCanceled)) << login_err;
  EXPECT_FALSE(LoadState(tmpl)) << "a cancelled login saves nothing";
  EXPECT_FALSE(d.GetStatus().Running);
  std::filesystem::remove_all(tmpl);
}

// A Stop that comes before Start has finished (the watcher, POST /stop)
// leaves no local API behind.
TEST_F(DaemonTest, StartAfterStopServesNoLocalAPI) {
  std::string addr;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of the block, and
    // its address is then used for the local API.
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  Config cfg = MemoryConfig();
  cfg.LocalAPI = addr;
  Daemon d(std::nullopt, cfg);
  d.Stop();
  // Start after Stop is not an error; it just must not open anything.
  ASSERT_FALSE(d.Start(base::Context::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto fd = base::DialTCP(ctx, addr);
  if (fd) ::close(*fd);
  ASSERT_FALSE(fd) << "the local API listens after Stop";
  // A refused connection proves that nobody listens, where a timeout would leave it open.
  EXPECT_EQ(base::ErrnoOf(fd.error()), ECONNREFUSED);
}

TEST_F(DaemonTest, RenameChecksTheLengthInBytesBeforeAskingTheServer) {
  testing::FakeControl server;
  ASSERT_FALSE(server.Start());
  server.AddAccount("ann@example.com", "secret");
  std::string tmpl = (std::filesystem::temp_directory_path() / "daemon_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  Config cfg = MemoryConfig();
  cfg.StateDir = tmpl;
  cfg.ServerURL = server.URL();
  cfg.Email = "ann@example.com";
  cfg.Password = "secret";
  // A real login against the fake server, because the rename needs a node token that the server
  // knows.
  auto st = Login(base::Context::Background(), cfg);
  ASSERT_TRUE(st) << st.error();

  Daemon d(*st, cfg);
  // The euro sign takes three bytes in UTF-8, so thirty of them are only 30 characters but 90
  // bytes and are refused. The limit of 64 counts bytes, although the message speaks of
  // characters.
  std::string euro = "\xE2\x82\xAC";
  std::string thirty_euros;
  for (int i = 0; i < 30; i++) thirty_euros += euro;
  struct Case {
    std::string name;
    std::string stored;  // empty: refused
  } cases[] = {
      {"  kitchen\t", "kitchen"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), ""},
      {thirty_euros, ""},
      {"   ", ""},
      {"", ""},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    // Spaces and tabs around the name are cut before the length check: "  kitchen\t" is stored as
    // "kitchen", and a name of spaces alone counts as empty.
    base::Error err = d.Rename(base::Context::Background(), c.name);
    if (c.stored.empty()) {
      EXPECT_EQ(err.Message(), "a device name has 1 to 64 characters") << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err;
    sent++;
    // A successful rename has to arrive in three places: the running status, the state file and
    // the server's record.
    EXPECT_EQ(d.GetStatus().Node.Name, c.stored);
    EXPECT_EQ(LoadState(tmpl)->DeviceName, c.stored);
    EXPECT_EQ(server.NodeByToken(st->NodeToken)->Name, c.stored);
  }
  // Two of the six names are accepted, so the server sees exactly two requests. The refused ones
  // are turned away before anything is sent.
  EXPECT_EQ(server.Requests("POST /api/v1/rename").size(), sent);
  EXPECT_EQ(log_.Count("renamed this device to \"kitchen\""), 1u);

  Daemon idle(std::nullopt, MemoryConfig());
  EXPECT_TRUE(base::Is(idle.Rename(base::Context::Background(), "x"), errNotLoggedIn));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zarkel::client

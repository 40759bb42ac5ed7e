// Two daemons on system TUN devices, each in a network namespace of its
// own, with the control server and the relay in a third (the hub) that
// both reach. Each daemon gives its interface the private address and
// routes the network through it; a ping between the two private addresses
// crosses the tunnel.
//
//   a (10.99.1.2) ---- hub (10.99.1.1, 10.99.2.1; services on 10.99.0.1) ---- b (10.99.2.2)
//
// Without forwarding in the hub, a and b cannot reach each other directly:
// only the relay joins them. With forwarding, hole punching finds the
// direct path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <mutex>

#include "internal/antivirus/clam.h"
#include "internal/backup/store_check.h"
#include "internal/backup/store_client.h"
#include "internal/backup/store_server.h"
#include "internal/base/process.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_netns_harness_test.h"
#include "internal/netcfg/netcfg.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"
#include "testing/netns/netns.h"
#include "testing/netns/probe.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

constexpr auto kEventTimeout = 20s;

using Host = NetnsHost;

class DaemonNetns : public ::testing::TestWithParam<bool> {
 protected:
  // Whether the hub forwards between a and b (else only the relay joins
  // them).
  virtual bool Forward() const { return GetParam(); }

  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    bool forward = Forward();
    for (auto [host, label] : {std::pair{&hub_, "hub"}, {&a_, "dma"}, {&b_, "dmb"}}) {
      ASSERT_FALSE(host->Create(label));
    }
    ASSERT_FALSE(testing::Link(*hub_.ns, "ha", "10.99.1.1/24", *a_.ns, "eth0", "10.99.1.2/24"));
    ASSERT_FALSE(testing::Link(*hub_.ns, "hb", "10.99.2.1/24", *b_.ns, "eth0", "10.99.2.2/24"));
    ASSERT_FALSE(hub_.ns->MustRun({"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}));
    ASSERT_FALSE(hub_.ns->MustRun(
        {"sysctl", "-qw", std::string("net.ipv4.ip_forward=") + (forward ? "1" : "0")}));
    ASSERT_FALSE(a_.ns->MustRun({"ip", "route", "add", "default", "via", "10.99.1.1"}));
    ASSERT_FALSE(b_.ns->MustRun({"ip", "route", "add", "default", "via", "10.99.2.1"}));

    base::Error err;
    ASSERT_FALSE(hub_.ns->Enter([&] {
      testing::FakeControlOptions copts;
      copts.listen = "10.99.0.1:0";
      if ((err = server_.Start(copts))) return;
      testing::RelayServerOptions ropts;
      ropts.listen = "10.99.0.1:0";
      ropts.token_of = testing::TokensOf(server_);
      err = relay_.Start(std::move(ropts));
    }));
    ASSERT_FALSE(err);
    server_.AddAccount("ann@example.com", "secret");
    server_.SetRelayAddr(relay_.Addr().String());

    std::string tmpl = (std::filesystem::temp_directory_path() / "daemon_netns.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    for (Host* h : {&a_, &b_}) {
      if (h->d) h->d->Stop();
      h->d.reset();
    }
    relay_.Stop();
    server_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Starts the host's daemon inside its namespace (its sockets, TUN device
  // and tasks live there) and logs it in.
  void Join(Host& h, std::string_view name) {
    base::Error err = h.Join(h.Cfg(root_ + "/" + std::string(name)), server_.URL(), name);
    ASSERT_FALSE(err) << err << "\n" << h.log.All();
  }

  // b keeps other devices' backups in folder (its store service restarts).
  void KeepBackupsOnB(const std::string& folder) {
    base::Error err;
    ASSERT_FALSE(b_.ns->Enter(
        [&] { err = b_.d->SetBackupStore(base::Context(), true, folder, 0); }));
    ASSERT_FALSE(err) << err;
  }

  // a learns from the control server that b keeps backups.
  void AwaitBackupTarget() {
    constexpr std::string_view kMap = "POST /api/v1/map";
    for (size_t n = server_.Requests(kMap).size() + 2;
         a_.d->GetBackupView().Targets->empty() && n < 40; n += 2) {
      b_.d->wakeSync();
      a_.d->wakeSync();
      ASSERT_TRUE(server_.WaitAnswered(kMap, n));
    }
    ASSERT_FALSE(a_.d->GetBackupView().Targets->empty());
  }

  // b keeps backups in root_/kept; once a learns of it from the control
  // server, a backs src up into b's store (the first run starts).
  void BackUpIntoB(const std::string& src) {
    KeepBackupsOnB(root_ + "/kept");
    ASSERT_TRUE(b_.log.WaitFor("backup store: keeping other devices' backups in"))
        << b_.log.All();
    Status bs = b_.d->GetStatus();
    AwaitBackupTarget();
    base::Error err;
    ASSERT_FALSE(a_.ns->Enter(
        [&] { err = a_.d->SetBackup(base::Context(), true, bs.Node.ID, "", {src}, "1h"); }));
    ASSERT_FALSE(err) << err;
  }

  Host hub_, a_, b_;
  testing::FakeControl server_;
  testing::RelayServer relay_;
  std::string root_;
};

TEST_P(DaemonNetns, PingBetweenThePrivateAddresses) {
  bool forward = GetParam();
  Join(a_, "alpha");
  Join(b_, "beta");
  // Once b's first poll told the server its endpoints, a's next poll
  // brings them along with b.
  ASSERT_TRUE(server_.WaitRequests("POST /api/v1/map", 2));
  a_.d->wakeSync();
  ASSERT_TRUE(a_.log.WaitFor("sync: peer list changed (1 peers)")) << a_.log.All();

  Status as = a_.d->GetStatus(), bs = b_.d->GetStatus();
  ASSERT_TRUE(as.Running && bs.Running);
  // The daemon gave its interface the address.
  ASSERT_FALSE(a_.ns->MustRun({"ip", "-4", "addr", "show", "dev", as.Interface}));
  auto addr = a_.ns->Run({"ip", "-4", "-o", "addr", "show", "dev", as.Interface});
  EXPECT_NE(addr.out.find(as.Node.IP + "/10"), std::string::npos) << addr.out;

  for (auto [from, to] : {std::pair{&a_, bs.Node.IP}, {&b_, as.Node.IP}}) {
    base::Error err = testing::Ping(*from->ns, to, kEventTimeout);
    ASSERT_FALSE(err) << err << "\n" << a_.log.All() << "\n" << b_.log.All();
  }

  Status after = a_.d->GetStatus();
  ASSERT_EQ(after.Peers.size(), 1u);
  // The first answers may come through the relay while the punches are on
  // their way; traffic keeps flowing until the direct path is taken.
  auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  while (forward && !after.Peers[0].Path.starts_with("direct") &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(testing::Ping(*a_.ns, bs.Node.IP, kEventTimeout));
    after = a_.d->GetStatus();
  }
  const PeerStatus& peer = after.Peers[0];
  EXPECT_TRUE(peer.Connected);
  EXPECT_GT(peer.RxBytes, 0u);
  if (forward) {
    EXPECT_TRUE(peer.Path.starts_with("direct 10.99.2.2:")) << peer.Path;
  } else {
    EXPECT_EQ(peer.Path, "relay");
    EXPECT_TRUE(after.RelayConnected);
    EXPECT_GT(relay_.Forwarded(), 0u);
  }
  EXPECT_EQ(after.State, "connected");
}

// The virus check of a restore through the command-line scanner with a
// signature database of the test's own. The scanner moves what it finds
// out of the folder it checks; nothing else is needed from the engine.
class TestClamScanner : public antivirus::Engine,
                        public antivirus::Capable,
                        public antivirus::HasScanner {
 public:
  explicit TestClamScanner(antivirus::ClamConfig cfg) : clam_(std::move(cfg)) {}
  std::vector<std::string> Can() override { return {"folder"}; }
  std::string ScannerName() override { return "ClamAV"; }
  base::Error EnableRealTime(const base::Context&) override { return {}; }
  base::Error RemoveThreats(const base::Context&) override { return {}; }
  base::Error Update(const base::Context&) override { return {}; }
  base::Error Scan(const base::Context& ctx, std::string_view, const std::string& path) override {
    return clam_.Scan(ctx, "folder", path);
  }
  base::Result<antivirus::Status> Status(const base::Context&) override {
    return antivirus::Status{};
  }

 private:
  antivirus::Clam clam_;
};

// a backs up into the store b keeps for it over the private network; b's
// deletion lock holds; a's checked restore from b is bit-exact and holds
// back the file the scanner flags.
TEST_P(DaemonNetns, BackupIntoAnotherDevicesStoreAndRestore) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_FAIL() << "clamscan is not installed";
  Join(a_, "alpha");
  Join(b_, "beta");
  const std::string marker = "ZARKEL-NETNS-TEST-MARKER";

  std::string src = root_ + "/src";
  std::filesystem::create_directories(src);
  std::string big(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  std::ofstream(src + "/big.bin", std::ios::binary) << big;
  std::ofstream(src + "/flagged.txt") << "before " << marker << " after";

  ASSERT_NO_FATAL_FAILURE(BackUpIntoB(src));
  base::Error err;
  Status bs = b_.d->GetStatus();
  ASSERT_TRUE(a_.log.WaitFor("backup: 2 files (1 MB) to beta", 1, std::chrono::seconds(60))) << a_.log.All();
  BackupView av = a_.d->GetBackupView();
  ASSERT_TRUE(av.Last && av.Last->OK);
  EXPECT_EQ(av.Last->LockDays, 14);
  std::string snap = av.Last->Snapshot;

  // The store refuses to forget the fresh snapshot.
  Status as = a_.d->GetStatus();
  ASSERT_FALSE(a_.ns->Enter([&] {
    // A client of its own: connections of earlier tests lead into
    // namespaces that are gone.
    base::HTTPClient client(base::HTTPClientOptions{.timeout = std::chrono::seconds(30),
                                                    .keep_alive = false});
    backup::HTTPStore store("http://" + bs.Node.IP + ":41822", as.Node.ID, &client);
    err = store.DeleteSnapshot(base::Context(), snap);
  }));
  EXPECT_TRUE(base::Is(err, backup::ErrLocked)) << err;

  std::string db = root_ + "/db";
  std::filesystem::create_directories(db);
  std::string hex;
  for (unsigned char c : marker) hex += fmt::format("{:02x}", c);
  std::ofstream(db + "/test.ndb") << "Zarkel.Netns:0:*:" << hex << "\n";
  antivirus::ClamConfig ccfg;
  ccfg.Scanner = "/usr/bin/clamscan";
  ccfg.Fresh = "/usr/bin/freshclam";
  ccfg.DBDir = db;
  ccfg.Dir = root_ + "/av";
  auto scanner = std::make_shared<TestClamScanner>(ccfg);
  a_.d->SetBackupAntivirus([scanner] { return scanner; }, {});

  std::string out = root_ + "/out";
  ASSERT_FALSE(a_.ns->Enter(
      [&] { err = a_.d->StartRestore(base::Context(), 0, snap, {src}, out, true); }));
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(a_.log.WaitFor("restore: ", 1, std::chrono::seconds(120))) << a_.log.All();
  av = a_.d->GetBackupView();
  ASSERT_TRUE(av.Restore && av.Restore->Result) << (av.Restore ? av.Restore->Error : "");
  EXPECT_EQ(av.Restore->Result->Files, 1);
  ASSERT_EQ(av.Restore->Result->Held.size(), 1u);
  EXPECT_EQ(av.Restore->Result->Held[0].Path, src + "/flagged.txt");
  std::ifstream restored(out + "/src/big.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(restored)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == big) << "restored " << got.size() << " bytes";
  EXPECT_FALSE(std::filesystem::exists(out + "/src/flagged.txt"));
}

// The direct path alone.
class DaemonNetnsDirect : public DaemonNetns {
 protected:
  bool Forward() const override { return true; }
};

// Deleting the service's interface takes its network down with the reason
// in the status, and Connect makes a new interface.
TEST_F(DaemonNetnsDirect, DeletedInterfaceTakesTheNetworkDown) {
  Join(a_, "alpha");
  Status before = a_.d->GetStatus();
  ASSERT_TRUE(before.Running);
  ASSERT_FALSE(before.Interface.empty());
  ASSERT_FALSE(a_.ns->MustRun({"ip", "link", "del", before.Interface}));
  ASSERT_TRUE(a_.log.WaitFor("the tunnel device " + before.Interface + " stopped: "))
      << a_.log.All();
  ASSERT_TRUE(a_.log.WaitFor("down")) << a_.log.All();
  Status s = a_.d->GetStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_TRUE(s.LastError.starts_with("the tunnel device " + before.Interface + " stopped: "))
      << s.LastError;

  base::Error err;
  ASSERT_FALSE(a_.ns->Enter([&] { err = a_.d->Up(); }));
  ASSERT_FALSE(err) << err << "\n" << a_.log.All();
  s = a_.d->GetStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.LastError, "");
  auto addr = a_.ns->Run({"ip", "-4", "-o", "addr", "show", "dev", s.Interface});
  EXPECT_NE(addr.out.find(s.Node.IP + "/10"), std::string::npos) << addr.out;
}

// A first run of many small files into another device's store keeps to a
// few connections (a connection per request would run out of ports), and
// what it stores checks clean.
TEST_F(DaemonNetnsDirect, FirstRunOfManySmallFilesIntoAnotherDevice) {
  Join(a_, "alpha");
  Join(b_, "beta");
  constexpr int kDirs = 100, kPerDir = 300;
  std::string src = root_ + "/src";
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = src + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kPerDir; ++f) {
      std::ofstream(dir + "/f" + std::to_string(f)) << "file " << d << "/" << f << " of the run\n";
    }
  }

  ASSERT_NO_FATAL_FAILURE(BackUpIntoB(src));
  // The run's last line: its result, or its error.
  for (size_t n = 1; !a_.d->GetBackupView().Last; ++n) {
    ASSERT_TRUE(a_.log.WaitFor("backup: ", n, 10min)) << a_.log.All();
  }
  BackupView av = a_.d->GetBackupView();
  ASSERT_TRUE(av.Last->OK) << av.Last->Error;
  EXPECT_EQ(av.Last->Files, kDirs * kPerDir);
  EXPECT_EQ(av.Last->Skipped, 0);

  Status as = a_.d->GetStatus();
  auto st = LoadState(root_ + "/alpha");
  ASSERT_TRUE(st) << st.error();
  auto key = backup::ParseKey(st->Backup.Key);
  ASSERT_TRUE(key) << key.error();
  backup::Cipher cipher(*key);
  auto store = backup::OpenLocal(root_ + "/kept", as.Node.ID, "alpha", false);
  ASSERT_TRUE(store) << store.error();
  auto check = backup::testing::CheckStore(base::Context(), *store, cipher, &*store);
  EXPECT_TRUE(check.Clean()) << check.String();
  EXPECT_EQ(check.Snapshots, 1);
  EXPECT_EQ(check.Chunks, kDirs * kPerDir);
}

// b switches the folder it keeps a's backups in, and back, between a's
// runs: every run stores a snapshot whose chunks its store holds, and every
// snapshot either folder lists restores in full.
TEST_P(DaemonNetns, StoreFolderSwitchesKeepEverySnapshotWhole) {
  Join(a_, "alpha");
  Join(b_, "beta");
  std::string src = root_ + "/src";
  std::filesystem::create_directories(src);
  std::string big(1 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : big) c = static_cast<char>(rng());
  std::ofstream(src + "/big.bin", std::ios::binary) << big;

  base::Error err;
  KeepBackupsOnB(root_ + "/kept1");
  ASSERT_TRUE(b_.log.WaitFor("backup store: keeping other devices' backups in")) << b_.log.All();
  Status bs = b_.d->GetStatus();
  AwaitBackupTarget();

  // Snapshot name -> the note it holds.
  std::map<std::string, std::string> notes;
  std::vector<std::string> folders = {root_ + "/kept1", root_ + "/kept2", root_ + "/kept1"};
  for (size_t run = 0; run < folders.size(); ++run) {
    std::string note = "note of run " + std::to_string(run);
    std::ofstream(src + "/note.txt") << note;
    if (run > 0) {
      KeepBackupsOnB(folders[run]);
      ASSERT_TRUE(b_.log.WaitFor("backup store: keeping other devices' backups in " + folders[run],
                                 run == 2 ? 2 : 1))
          << b_.log.All();
    }
    ASSERT_FALSE(a_.ns->Enter([&] {
      err = run == 0 ? a_.d->SetBackup(base::Context(), true, bs.Node.ID, "", {src}, "1h")
                     : a_.d->BackupNow();
    }));
    ASSERT_FALSE(err) << err;
    ASSERT_TRUE(a_.log.WaitFor("backup: 2 files (1 MB) to beta", run + 1, std::chrono::seconds(60)))
        << a_.log.All();
    BackupView av = a_.d->GetBackupView();
    ASSERT_TRUE(av.Last && av.Last->OK) << (av.Last ? av.Last->Error : "");
    notes[av.Last->Snapshot] = note;

    std::vector<backup::Snapshot> snaps;
    ASSERT_FALSE(a_.ns->Enter([&] {
      auto got = a_.d->BackupSnapshots(base::Context(), 0);
      if (!got) {
        err = got.error();
        return;
      }
      snaps = *got;
    }));
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(snaps.empty());
    for (const auto& snap : snaps) {
      SCOPED_TRACE("run " + std::to_string(run) + ", snapshot " + snap.Name);
      std::string out = root_ + "/out-" + std::to_string(run) + "-" + snap.Name;
      size_t restores = a_.log.Count("restore: ");
      ASSERT_FALSE(a_.ns->Enter(
          [&] { err = a_.d->StartRestore(base::Context(), 0, snap.Name, {src}, out, false); }));
      ASSERT_FALSE(err) << err;
      ASSERT_TRUE(a_.log.WaitFor("restore: ", restores + 1, std::chrono::seconds(60)))
          << a_.log.All();
      av = a_.d->GetBackupView();
      ASSERT_TRUE(av.Restore && av.Restore->Result) << (av.Restore ? av.Restore->Error : "");
      EXPECT_TRUE(av.Restore->Result->Errors.empty()) << av.Restore->Result->Errors[0].Reason;
      std::ifstream in(out + "/src/big.bin", std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == big) << "restored " << got.size() << " bytes";
      std::ifstream note_in(out + "/src/note.txt");
      std::string got_note((std::istreambuf_iterator<char>(note_in)),
                           std::istreambuf_iterator<char>());
      EXPECT_EQ(got_note, notes[snap.Name]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DaemonNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Direct" : "RelayOnly"; });

}  // namespace
}  // namespace zarkel::client

/*
 * Drives the store client against two kinds of server: the real store server that the fixture
 * runs, and a small fake whose answers the test dictates. The first shows that both ends agree on
 * paths, bodies and locks; the second produces odd statuses and oversized or malformed bodies on
 * demand. A client from From(n) reaches the real server as device n, which decides what it may
 * write. Steps within a test build on each other: refs and snapshot are stored before delete and
 * prune are tried, with the server's lock changed in between. The last two tests send whole backup
 * runs through the client.
 */
#include "internal/backup/store_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/backup/cipher.h"
#include "internal/backup/restore.h"
#include "internal/backup/retention.h"
#include "internal/backup/run.h"
#include "internal/backup/store_test_util.h"
#include "internal/backup/uploader.h"
#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// Well formed only when c is a lower-case hexadecimal digit: ID('a') decodes to 32 bytes of 0xaa.
std::string ID(char c) { return std::string(64, c); }

// Has to pass the server's ValidName, or the real server would refuse the puts below instead of
// storing them.
const std::string kName = "1765000000000000000-0000000a";

class HTTPStoreTest : public testing::StoreServerFixture {
 protected:
  base::Context ctx_;
};

TEST_F(HTTPStoreTest, SpeaksTheProtocolWithTheRealServer) {
  // 72 hours come back from Info as 3 lock days. Set before the snapshot is stored, the same lock
  // makes the first delete below fail.
  server_->SetLock(std::chrono::hours(3 * 24));
  HTTPStore store(base_ + "//", 7, &From(7));
  EXPECT_EQ(store.Base(), base_);

  auto info = store.Info(ctx_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->OK);
  EXPECT_EQ(info->Protocol, 2);
  EXPECT_EQ(info->LockDays, 3);

  // An empty question is valid and gets an empty list, not an error.
  auto none = store.Missing(ctx_, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(*none, IsEmpty());
  ASSERT_FALSE(store.PutChunk(ctx_, ID('a'), "blob a"));
  ASSERT_FALSE(store.PutChunk(ctx_, ID('c'), "blob c"));
  // Only ids the store does not hold come back: a was just put, b never was.
  EXPECT_THAT(*store.Missing(ctx_, {ID('b'), ID('a')}), ElementsAre(ID('b')));
  EXPECT_EQ(*store.GetChunk(ctx_, ID('a')), "blob a");
  EXPECT_TRUE(base::Is(store.GetChunk(ctx_, ID('b')).error(), ErrNotFound));

  // Refs go sorted, each once, as raw bytes.
  ASSERT_FALSE(store.PutRefs(ctx_, kName, {ID('c'), ID('a'), ID('c')}));
  // Read straight from the device's folder, since the client has no call that fetches refs back.
  auto refs = base::ReadFile(root_ / "dev 7-7/snapshots/" + kName + ".refs");
  ASSERT_TRUE(refs);
  std::string a, c;
  HexDecode(ID('a'), a);
  HexDecode(ID('c'), c);
  // Three ids went in and 64 bytes must come out: 32 of 0xaa, then 32 of 0xcc.
  EXPECT_TRUE(*refs == a + c);

  // The explicit length 6 keeps the zero byte and the x; built from the bare literal, the string
  // would end at "meta". The summary travels base64-encoded in a header, so such bytes must
  // survive.
  ASSERT_FALSE(store.PutSnapshot(ctx_, kName, std::string("meta\0x", 6), "manifest"));
  // A stored name is final: neither other content nor a new reference list may replace what is
  // there.
  EXPECT_TRUE(base::Is(store.PutSnapshot(ctx_, kName, "m", "x"), ErrExists));
  EXPECT_TRUE(base::Is(store.PutRefs(ctx_, kName, {ID('a')}), ErrExists));
  auto list = store.Snapshots(ctx_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_THAT(*list, ElementsAre(SnapshotBlob{kName, std::string("meta\0x", 6)}));
  EXPECT_EQ(*store.GetSnapshot(ctx_, kName), "manifest");
  auto stats = store.Stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Snapshots, 1);
  EXPECT_EQ(stats->Chunks, 2);

  // Another device reads but does not write.
  HTTPStore other(base_, 7, &From(8));
  // Reading is open to the other devices of the network; the source's own address matters for
  // writing only.
  EXPECT_EQ(*other.GetSnapshot(ctx_, kName), "manifest");
  EXPECT_EQ(other.PutChunk(ctx_, ID('d'), "x").Message(),
            "backup store: this address does not belong to that device");

  EXPECT_TRUE(base::Is(store.DeleteSnapshot(ctx_, kName), ErrLocked));
  Pruned pruned;
  ASSERT_FALSE(store.Prune(ctx_, {ID('c')}, pruned));
  EXPECT_EQ(pruned.Removed, 0);  // both named by the refs
  // The lock follows the server's present setting, so a snapshot stored under three days can be
  // deleted once the setting is zero.
  server_->SetLock(base::Duration::zero());
  ASSERT_FALSE(store.DeleteSnapshot(ctx_, kName));
  EXPECT_TRUE(base::Is(store.DeleteSnapshot(ctx_, kName), ErrNotFound));
  // With the snapshot gone, only the keep list still holds chunks: c stays, a goes, and the 6
  // bytes freed are "blob a".
  ASSERT_FALSE(store.Prune(ctx_, {ID('c')}, pruned));
  EXPECT_EQ(pruned.Removed, 1);
  EXPECT_EQ(pruned.Freed, 6);

  // A malformed id is refused before anything is sent: device 9 has no
  // folder afterwards.
  HTTPStore nine(base_, 9, &From(9));
  // One bad id spoils the whole call, even after a good one.
  EXPECT_EQ(nine.PutRefs(ctx_, kName, {ID('a'), "xyz"}).Message(), "bad chunk id");
  EXPECT_TRUE(base::Is(HTTPStore(base_, 9, &From(8)).Snapshots(ctx_).error(), ErrNotFound));

  auto sources = ListSources(ctx_, &From(9), base_ + "/");
  ASSERT_TRUE(sources) << sources.error();
  // Neither the refused write of device 8 nor the refs of device 9 may have left a source behind.
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].ID, 7u);
  EXPECT_EQ((*sources)[0].Name, "dev 7");
}

// A server that answers what the test tells it and records the targets.
class CannedServer {
 public:
  struct Canned {
    int status;
    std::string body;
  };
  // The keys are "METHOD path", exactly as the handler puts them together from the request.
  explicit CannedServer(std::map<std::string, Canned> answers)
      : answers_(std::move(answers)),
        http_([this](base::ServerRequest& req, base::ServerResponse& res) {
          // Handlers run on the server's threads while the test calls Seen(), so seen_ needs the
          // mutex; answers_ is not changed once the server runs.
          std::lock_guard lk(mu_);
          seen_.push_back(req.method + " " + req.path);
          auto it = answers_.find(req.method + " " + req.path);
          if (it == answers_.end()) {
            // An unlisted request gets 599 rather than 404, which the client would map to
            // ErrNotFound and so could pass for an expected answer.
            res.status = 599;
            return;
          }
          res.status = it->second.status;
          res.body = it->second.body;
        }) {
    // Port 0 lets the system pick a free one; Addr() then tells which.
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(http_.Start(std::move(*l)));
  }
  std::string Base() { return "http://" + http_.Addr(); }
  // Returns a copy, so the caller can read it while handlers go on appending.
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::map<std::string, Canned> answers_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  base::HTTPServer http_;
};

TEST(HTTPStore, MapsStatusesAndCapsAnswers) {
  const std::string chunk = "/b/7/chunks/" + ID('a');
  // The 404, 409 and 423 answers carry plain text, nothing, or JSON with and without an error
  // text, because the status alone must decide. The other failures test where the message comes
  // from.
  CannedServer fake({
      {"PUT " + chunk, {500, "{\"error\":\"disk full\"}"}},
      {"GET " + chunk, {200, std::string(kMaxChunkBody + 1, 'x')}},
      {"GET /b/7/snapshots/" + kName, {502, "<html>bad gateway</html>"}},
      {"DELETE /b/7/snapshots/" + kName, {423, "{\"error\":\"locked until later\"}"}},
      {"PUT /b/7/refs/" + kName, {404, "404 page not found\n"}},
      {"PUT /b/7/snapshots/" + kName, {409, ""}},
      {"POST /b/7/prune", {423, "{}"}},
      {"GET /b/7/snapshots", {200, "not json"}},
      {"POST /b/7/missing", {400, "{\"error\":\"\"}"}},
  });
  base::Context ctx;
  HTTPStore store(fake.Base() + "/", 7);
  EXPECT_EQ(store.PutChunk(ctx, ID('a'), "x").Message(), "backup store: disk full");
  // Pins the path the client builds, with the fake's trailing slash dropped: "/b/7/chunks/" and
  // the id.
  EXPECT_EQ(fake.Seen().front(), "PUT " + chunk);
  auto big = store.GetChunk(ctx, ID('a'));
  ASSERT_FALSE(big);
  // 9437184 is 9 * 2^20, the chunk cap; the canned body is one byte longer.
  EXPECT_THAT(big.error().Message(), ::testing::HasSubstr("is larger than 9437184 bytes"));
  // Without a JSON error text in the body, the message falls back to method, address and status.
  EXPECT_EQ(store.GetSnapshot(ctx, kName).error().Message(),
            "backup store: GET " + fake.Base() + "/b/7/snapshots/" + kName + ": 502");
  EXPECT_TRUE(base::Is(store.DeleteSnapshot(ctx, kName), ErrLocked));
  EXPECT_TRUE(base::Is(store.PutRefs(ctx, kName, {ID('a')}), ErrNotFound));
  EXPECT_TRUE(base::Is(store.PutSnapshot(ctx, kName, "m", "x"), ErrExists));
  Pruned pruned;
  EXPECT_TRUE(base::Is(store.Prune(ctx, {}, pruned), ErrLocked));
  auto list = store.Snapshots(ctx);
  ASSERT_FALSE(list);
  // A 200 answer that does not parse keeps the decoder's own error, without the "backup store: "
  // prefix.
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("json: "));
  // An empty error text counts as none and gives the same fallback as a body that is not JSON.
  EXPECT_EQ(store.Missing(ctx, {ID('a')}).error().Message(),
            "backup store: POST " + fake.Base() + "/b/7/missing: 400");

  // Transport failures keep their cause.
  auto refused = HTTPStore("http://127.0.0.1:1", 7).Stats(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("backup store: "));
  // The errno must still be found beneath the prefix, so callers can tell a refused connection
  // from other failures.
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED);
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  // The context is cancelled before the request starts, and the error must still compare equal to
  // ErrCanceled.
  EXPECT_TRUE(base::Is(store.Ping(done), base::ErrCanceled));
}

// A device backs up to another device, restores from it, and tidies up.
TEST_F(HTTPStoreTest, BackupRestoreAndHousekeepingOverLoopback) {
  TempDir files, out;
  ASSERT_FALSE(base::MkdirAll(files / "docs"));
  ASSERT_FALSE(base::WriteFileAtomic(files / "docs/a.txt", std::string(3000, 'a')));
  std::string random(1 << 20, '\0');
  // A fixed formula gives the same bytes on each run: for i = 1, 7919 >> 3 is 989, of which the
  // cast keeps the low byte, 0xdd.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) >> 3);
  ASSERT_FALSE(base::WriteFileAtomic(files / "docs/b.bin", random));

  Key key;
  key.Bytes[5] = 9;
  Cipher c(key);
  HTTPStore store(base_, 7, &From(7));
  auto first = backup::Run(ctx_, RunOptions{.Store = &store,
                                            .Cipher = &c,
                                            .Roots = {files.path()},
                                            .Device = "dev 7",
                                            .DeviceID = 7});
  ASSERT_TRUE(first) << first.error();
  // Parent points at the first run's manifest, so first must outlive this call. The files have not
  // changed, yet the second snapshot must be restorable by itself.
  auto second = backup::Run(ctx_, RunOptions{.Store = &store,
                                             .Cipher = &c,
                                             .Roots = {files.path()},
                                             .Parent = &*first,
                                             .Device = "dev 7",
                                             .DeviceID = 7});
  ASSERT_TRUE(second) << second.error();

  // Device 8 holds the key (escrow) and restores device 7's files.
  HTTPStore reader(base_, 7, &From(8));
  auto blob = reader.GetSnapshot(ctx_, second->Name);
  ASSERT_TRUE(blob) << blob.error();
  auto manifest = OpenManifest(c, second->Name, *blob);
  ASSERT_TRUE(manifest) << manifest.error();
  RestoreResult result;
  ASSERT_FALSE(Restore(ctx_,
                       RestoreOptions{.Store = &reader,
                                      .Cipher = &c,
                                      .Manifest = &*manifest,
                                      .Paths = {files / "docs"},
                                      .Dest = out.path()},
                       result));
  // Restore can succeed as a whole and still list trouble here, so both are checked.
  EXPECT_THAT(result.Errors, IsEmpty());
  EXPECT_EQ(result.Files, 2);
  // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(*base::ReadFile(out / "docs/b.bin") == random);

  // Both snapshots are recent: housekeeping keeps them; with the first
  // dropped (a policy of nothing) the store's lock keeps it anyway.
  server_->SetLock(std::chrono::hours(24));
  auto kept = Housekeep(ctx_, store, c, base::Time::Now(), DefaultPolicy());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->Dropped, 0);
  auto locked = Housekeep(ctx_, store, c, base::Time::Now(), Policy{});
  ASSERT_TRUE(locked) << locked.error();
  // A refusal because of the lock is counted here; it does not make Housekeep fail.
  EXPECT_EQ(locked->Locked, 1);
  EXPECT_EQ(locked->Dropped, 0);
}

// A run of many chunks through a client that dials its own connections
// (as the service does through the private network) keeps to a few
// connections and asks about the chunks in batches.
TEST_F(HTTPStoreTest, RunKeepsItsConnectionsAndAsksInBatches) {
  // In front of the store server: counts the connections it accepts and
  // the missing requests.
  std::mutex mu;
  // A kept connection shows the same remote address on each request, so the set holds one entry
  // per connection. mu guards it together with dialed and both counters.
  std::set<std::string> peers;
  int asks = 0, puts = 0;
  auto store_handler = server_->Handler();
  base::HTTPServer front([&](base::ServerRequest& req, base::ServerResponse& res) {
    {
      // Released before the real handler runs; held longer, it would make the workers' requests
      // wait for each other.
      std::lock_guard lock(mu);
      peers.insert(req.remote_addr);
      asks += req.path.ends_with("/missing");
      puts += req.method == "PUT" && req.path.find("/chunks/") != std::string::npos;
    }
    store_handler(req, res);
  });
  auto listener = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_FALSE(front.Start(std::move(*listener)));
  std::atomic<int> dials{0};
  std::set<std::string> dialed;  // local addresses of the dialed sockets
  constexpr int kWorkers = 4;
  base::HTTPClient client({.dial =
                               [&](const base::Context& ctx, const std::string& address) {
                                 // Counted before the attempt, so failed dials count too, while
                                 // dialed takes only those that succeeded.
                                 ++dials;
                                 auto fd = testing::DialFrom(ctx, "127.0.0.7", address);
                                 if (fd) {
                                   std::lock_guard lock(mu);
                                   dialed.insert(base::LocalAddr(*fd));
                                 }
                                 return fd;
                               },
                           .max_idle = kWorkers});

  TempDir files;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    // The number makes each file's content different, so no two share a chunk and 300 files give
    // 300 chunk uploads.
    std::ofstream(files / ("f" + std::to_string(i))) << "small file number " << i;
  }
  Key key;
  Cipher c(key);
  HTTPStore store("http://" + front.Addr(), 7, &client);
  auto run = backup::Run(ctx_, RunOptions{.Store = &store,
                                          .Cipher = &c,
                                          .Roots = {files.path()},
                                          .Device = "dev 7",
                                          .DeviceID = 7,
                                          .Workers = kWorkers});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->Files, kFiles);
  front.Shutdown(base::Duration::zero());

  std::lock_guard lock(mu);
  // Exactly one upload per file: a chunk sent twice would show here as well as a lost one.
  EXPECT_EQ(puts, kFiles);
  // The workers and the run's own requests at the end.
  EXPECT_LE(dials.load(), kWorkers + 1);
  // Every request came over a dialed connection (compared by address:
  // loopback may give a closed connection's port to the next one).
  EXPECT_EQ(peers, dialed);
  // Full batches, then what is left when the queue closes.
  EXPECT_LE(asks, kFiles / static_cast<int>(Uploader::kBatch) + kWorkers);
}

}  // namespace
}  // namespace zarkel::backup

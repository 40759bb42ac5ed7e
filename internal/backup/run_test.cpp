/*
 * Drives backup::Run against a folder store in a temporary directory and checks what lands in the
 * store, what the returned manifest says and how a run fails. Each test writes files below src,
 * takes RunOptions from the fixture, changes a few of them and runs, often a second time with the
 * first manifest as Parent. FlakyStore stands between Run and the folder store: it counts chunk
 * uploads, so a test can tell a reused chunk from one sent again, and its switches make uploads
 * fail or vanish. Runs within a test share one store, so counts of puts and snapshots carry over
 * from one run to the next.
 */
#include "internal/backup/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>

#include "internal/backup/testdir_test.h"
#include "internal/backup/uploader.h"

namespace zarkel::backup {
namespace {

using testing::TempDir;

// Cannot be cancelled itself; the cancellation test derives its own context from it.
const base::Context bg;

// A store that passes everything to a folder store, failing chunk uploads
// on request and counting them.
class FlakyStore final : public Store {
 public:
  // Batched, as a local backup target runs.
  explicit FlakyStore(std::string root) : dir_(std::move(root)) {}
  // Public, so that tests can go past the wrapper to Sync, ChunkPath and Refs, or prune the folder
  // while a run is going on.
  DirStore dir_;
  // Atomic, as are the two switches below, because PutChunk is called from several upload workers
  // at once.
  std::atomic<int> puts{0};
  std::atomic<bool> fail_puts{false};
  // Uploads answer success but keep nothing, as a store whose folder was
  // switched during the run.
  std::atomic<bool> drop_puts{false};
  // False sends PutRefs to the Store base class instead of the folder store, as for a store that
  // keeps no reference lists.
  bool refs = true;
  // Runs before the reference list is stored: after the run's final check.
  std::function<void()> before_refs;

  base::Error DeleteSnapshot(const base::Context& c, std::string_view n) override {
    return dir_.DeleteSnapshot(c, n);
  }
  base::Result<std::string> GetChunk(const base::Context& c, std::string_view id) override {
    return dir_.GetChunk(c, id);
  }
  base::Result<std::string> GetSnapshot(const base::Context& c, std::string_view n) override {
    return dir_.GetSnapshot(c, n);
  }
  base::Result<std::vector<std::string>> Missing(const base::Context& c,
                                                 const std::vector<std::string>& ids) override {
    return dir_.Missing(c, ids);
  }
  base::Error Prune(const base::Context& c, const IDSet& k, Pruned& o) override {
    return dir_.Prune(c, k, o);
  }
  base::Error PutChunk(const base::Context& c, std::string_view id, std::string_view b) override {
    // Counted before the switches are looked at, so an upload that fails or is dropped counts too.
    puts++;
    if (fail_puts) return base::NewError("disk full");
    if (drop_puts) return {};
    return dir_.PutChunk(c, id, b);
  }
  base::Error PutSnapshot(const base::Context& c, std::string_view n, std::string_view m,
                          std::string_view f) override {
    return dir_.PutSnapshot(c, n, m, f);
  }
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& c) override {
    return dir_.Snapshots(c);
  }
  base::Result<backup::Stats> Stats(const base::Context& c) override { return dir_.Stats(c); }
  base::Error PutRefs(const base::Context& c, std::string_view n,
                      const std::vector<std::string>& ids) override {
    // The hook comes first, whatever refs says. Run stores the snapshot only after this call, so
    // the hook can still change the store under it.
    if (before_refs) before_refs();
    if (!refs) return Store::PutRefs(c, n, ids);
    return dir_.PutRefs(c, n, ids);
  }
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() : store(tmp / "store"), cipher(*NewKey()) {}

  // The options hold plain pointers to the fixture's store and cipher and are good only while the
  // fixture lives. Parent stays null, so a run with these options reads every file.
  RunOptions options() {
    RunOptions o;
    o.Store = &store;
    o.Cipher = &cipher;
    o.Roots = {tmp / "src"};
    o.Device = "ann";
    o.DeviceID = 7;
    return o;
  }

  size_t snapshots() { return store.Snapshots(bg)->size(); }

  // Looks a file up by its path below src, in exact spelling. The pointer leads into m.Entries, so
  // m must outlive it; null means the manifest has no such entry.
  const Entry* find(const Manifest& m, const std::string& rel) {
    for (const auto& e : m.Entries) {
      if (e.Path == tmp / "src/" + rel) return &e;
    }
    return nullptr;
  }

  // Must stay ahead of store: members are built in this order and the store's folder lies inside
  // tmp. It is also destroyed last, after the store that uses it.
  TempDir tmp;
  FlakyStore store;
  Cipher cipher;
};

// Follows one set of files through two runs: the first sends each distinct content once, the
// second takes everything from the parent.
TEST_F(RunTest, ReusesUnchangedFilesAndStoresSnapshot) {
  tmp.Write("src/a.txt", std::string(3000, 'a'));
  tmp.Write("src/same1", "twin content");
  tmp.Write("src/sub/same2", "twin content");
  tmp.Write("src/empty", "");
  std::vector<Progress> reports;
  auto o = options();
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto first = backup::Run(bg, o);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->Files, 4);
  // src itself counts as a folder, beside src/sub.
  EXPECT_EQ(first->Dirs, 2);
  EXPECT_TRUE(first->Checked);
  // Equal content is stored once; both entries name it.
  EXPECT_EQ(find(*first, "same1")->Chunks, find(*first, "sub/same2")->Chunks);
  // One upload for a.txt and one for the content the twins share; the empty file has no chunk to
  // send.
  EXPECT_EQ(store.puts, 2);
  EXPECT_TRUE(find(*first, "empty")->Chunks.empty());
  EXPECT_EQ(find(*first, "a.txt")->Look, 1);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (Progress{"scanning"}));
  EXPECT_EQ(reports.back().Phase, "finishing");
  // Done counts every file's bytes, stored anew or not: 3000 for a.txt and 12 for each of the
  // twins.
  EXPECT_EQ(reports.back().Done, 3000 + 24);

  // The stored snapshot opens with the key and lists what Run returned.
  auto list = store.Snapshots(bg);
  ASSERT_EQ(list->size(), 1u);
  // The name has to come from the listing together with the blob, as the meta data is sealed under
  // it.
  auto meta = OpenMeta(cipher, (*list)[0].Name, (*list)[0].Meta);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->Device, "ann");
  auto full = OpenManifest(cipher, first->Name, *store.GetSnapshot(bg, first->Name));
  EXPECT_EQ(full->Entries, first->Entries);
  IDSet refs;
  EXPECT_TRUE(*store.dir_.Refs(first->Name, refs));
  // The list names distinct chunks: a.txt's and the one the twins share.
  EXPECT_EQ(refs.size(), 2u);

  // Same size and time: the parent's chunks are taken without reading, even
  // though the content changed.
  struct stat st;
  ::stat((tmp / "src/a.txt").c_str(), &st);
  // The old times were read into st before this write and are put back after it. With a new
  // modification time the file would be read again and puts would rise to 3.
  tmp.Write("src/a.txt", std::string(3000, 'b'));
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, (tmp / "src/a.txt").c_str(), ts, 0);
  o.Parent = &*first;
  o.OnProgress = nullptr;
  auto second = backup::Run(bg, o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(find(*second, "a.txt")->Chunks, find(*first, "a.txt")->Chunks);
  EXPECT_EQ(second->NewBytes, 0);
  EXPECT_EQ(store.puts, 2);
  // A run with nothing new to send still stores a snapshot of its own.
  EXPECT_EQ(snapshots(), 2u);
}

// With more workers than take large chunks, a run of small files and large
// ones, the large last (at the head of the queue when it closes), stores
// every chunk once and ends.
TEST_F(RunTest, SmallChunkWorkersLeaveTheLargeOnesToTheOthers) {
  // A fixed seed gives the same bytes on every run of the test. Random content keeps the chunks
  // distinct, so that each one really has to be uploaded.
  std::mt19937 random(7);
  auto bytes = [&](size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  };
  // The names a1000 to a1299 sort ahead of z0 to z2, which puts the 3 MiB files behind the 300
  // small ones.
  for (int i = 0; i < 300; ++i) tmp.Write("src/a" + std::to_string(1000 + i), bytes(900));
  for (int i = 0; i < 3; ++i) tmp.Write("src/z" + std::to_string(i), bytes(3 << 20));
  auto o = options();
  o.Workers = static_cast<int>(Uploader::kAnyWorkers) + 6;
  auto m = backup::Run(bg, o);
  ASSERT_TRUE(m) << m.error();
  std::set<std::string> ids;
  size_t large = 0;
  for (const auto& e : m->Entries) {
    ids.insert(e.Chunks.begin(), e.Chunks.end());
    // Chunks are counted as large by the size of their file. More than three of them from three
    // files proves that at least one file was split.
    if (e.Size > static_cast<int64_t>(Uploader::kSmallChunk)) large += e.Chunks.size();
  }
  EXPECT_GT(large, 3u);
  // The set drops repeated IDs, so equality means that no chunk was sent twice and none was left
  // out.
  EXPECT_EQ(store.puts, static_cast<int>(ids.size()));
  EXPECT_TRUE(store.Missing(bg, {ids.begin(), ids.end()})->empty());
}

// A parent's chunks are taken only where the store holds them: a store
// that lost some of them, or another store altogether, gets the files read
// anew, and every snapshot names only chunks its store holds.
TEST_F(RunTest, ParentChunksTakenOnlyWhereTheStoreHoldsThem) {
  tmp.Write("src/kept.txt", std::string(3000, 'k'));
  tmp.Write("src/lost.txt", std::string(3000, 'l'));
  auto first = backup::Run(bg, options());
  ASSERT_TRUE(first) << first.error();
  // An Error is true when it holds a failure, so ASSERT_FALSE expects success. The sync comes
  // before the unlink because the store is batched and the chunk's file must be in place to be
  // removed.
  ASSERT_FALSE(store.dir_.Sync());
  ASSERT_EQ(::unlink(store.dir_.ChunkPath(find(*first, "lost.txt")->Chunks[0]).c_str()), 0);

  // False also when the store cannot answer. Repeated IDs are passed on as they are, since only an
  // empty answer counts.
  auto holdsAll = [&](Store& s, const Manifest& m) {
    std::vector<std::string> ids;
    for (const auto& e : m.Entries) ids.insert(ids.end(), e.Chunks.begin(), e.Chunks.end());
    auto missing = s.Missing(bg, ids);
    return missing && missing->empty();
  };
  auto o = options();
  o.Parent = &*first;
  int before = store.puts;
  auto second = backup::Run(bg, o);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(store.puts - before, 1);  // lost.txt only
  EXPECT_EQ(second->NewBytes, 3000);
  EXPECT_TRUE(holdsAll(store, *second));

  // An empty store with the same parent: neither file's chunk is there, so both are read and sent
  // although they are unchanged.
  FlakyStore other(tmp / "other");
  o.Store = &other;
  auto third = backup::Run(bg, o);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(other.puts, 2);
  EXPECT_TRUE(holdsAll(other, *third));

  // Chunks that vanish from the store during the run fail it: no snapshot.
  FlakyStore switched(tmp / "switched");
  // Both uploads report success, so no worker error ends this run; only its own check of the store
  // before finishing can notice the two missing chunks.
  switched.drop_puts = true;
  o.Store = &switched;
  auto fourth = backup::Run(bg, o);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Message(),
            "backup: the store no longer holds 2 of the pieces this backup needs; the next backup "
            "sends them again");
  EXPECT_EQ(switched.Snapshots(bg)->size(), 0u);
}

// A chunk that goes between the run's final check and the storing of the
// snapshot (a prune, a store folder switched) makes the store refuse the
// snapshot; the next run sends the chunk again.
TEST_F(RunTest, ChunksGoneAfterTheFinalCheckAreRefusedByTheStore) {
  tmp.Write("src/a.txt", std::string(3000, 'a'));
  tmp.Write("src/b.txt", std::string(3000, 'b'));
  // Runs inside PutRefs, when Run has already found both chunks present. A failed ASSERT in here
  // leaves the lambda only, not the test.
  store.before_refs = [&] {
    ASSERT_FALSE(store.dir_.Sync());
    auto held = store.dir_.Stats(bg);
    ASSERT_EQ(held->Chunks, 2);
    Pruned pruned;
    // The set of chunks to keep is empty, so both go.
    ASSERT_FALSE(store.dir_.Prune(bg, {}, pruned));
    EXPECT_EQ(pruned.Removed, 2);
  };
  auto refused = backup::Run(bg, options());
  ASSERT_FALSE(refused);
  // Without the "backup: " in front, unlike the message of Run's own check: this refusal comes
  // from the store.
  EXPECT_EQ(refused.error().Message(),
            "the store no longer holds 2 of the pieces this backup needs; the next backup sends "
            "them again");
  EXPECT_EQ(snapshots(), 0u);

  // Left in place, the hook would prune the chunks of the next run as well.
  store.before_refs = nullptr;
  auto next = backup::Run(bg, options());
  ASSERT_TRUE(next) << next.error();
  // Both files of 3000 bytes are sent again.
  EXPECT_EQ(next->NewBytes, 6000);
  std::vector<std::string> ids;
  for (const auto& e : next->Entries) ids.insert(ids.end(), e.Chunks.begin(), e.Chunks.end());
  EXPECT_TRUE(store.Missing(bg, ids)->empty());
}

TEST_F(RunTest, NoSnapshotWhenRunEndsEarly) {
  // Each file is filled with its own letter, so no two share a chunk.
  for (int i = 0; i < 6; ++i) tmp.Write("src/f" + std::to_string(i), std::string(2000, 'a' + i));

  // Cancelled while copying.
  auto [ctx, cancel] = base::WithCancel(bg);
  auto o = options();
  // Run calls this on its own thread, so the context is cancelled in the middle of the run, at the
  // first "copying" report.
  o.OnProgress = [&](const Progress& p) {
    if (p.Phase == "copying") cancel();
  };
  auto got = backup::Run(ctx, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  EXPECT_EQ(snapshots(), 0u);

  // An upload fails.
  store.fail_puts = true;
  // The store's error comes back in its own words.
  got = backup::Run(bg, options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk full");
  EXPECT_EQ(snapshots(), 0u);

  // No chosen folder can be read.
  store.fail_puts = false;
  // Uploads work again, so only the unreadable roots can make this run fail. One missing root
  // beside a readable one would be just a skip.
  auto o2 = options();
  o2.Roots = {tmp / "gone", tmp / "also-gone"};
  got = backup::Run(bg, o2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNothingRead)) << got.error();
  EXPECT_EQ(snapshots(), 0u);

  // Option checks.
  RunOptions empty;
  // These options lack roots too, so this message also shows that the store and key are checked
  // first.
  EXPECT_EQ(backup::Run(bg, empty).error().Message(), "backup: a store and a key are required");
  auto o3 = options();
  o3.Roots.clear();
  EXPECT_EQ(backup::Run(bg, o3).error().Message(), "backup: no folders chosen");
}

TEST_F(RunTest, StoreWithoutRefsStillGetsSnapshot) {
  tmp.Write("src/x", "x");
  store.refs = false;
  ASSERT_TRUE(backup::Run(bg, options()));
  EXPECT_EQ(snapshots(), 1u);
}

// Checks which paths a run takes when roots overlap, are missing, are links or match an exclude
// pattern.
TEST_F(RunTest, RootsExcludesAndSkipDirs) {
  tmp.Write("src/a/b/deep.txt", "1");
  tmp.Write("src/a/top.txt", "2");
  tmp.Write("src/THUMBS.DB", "3");
  tmp.Write("src/x.TMP", "4");
  tmp.Write("src/y.tmp", "5");
  tmp.Write("src/store/chunk", "6");
  tmp.Write("src/Thumbs.db/inside", "7");
  ::symlink((tmp / "src/a").c_str(), (tmp / "src/link-dir").c_str());
  ::symlink((tmp / "src/a/top.txt").c_str(), (tmp / "src/link-file").c_str());
  auto o = options();
  // Inner folders come before outer ones here. Each path must still be listed once, under the
  // first root that reaches it: a/b is not repeated under a, nor a under src.
  o.Roots = {tmp / "src/a/b", tmp / "src//a/./",    tmp / "src",
             tmp / "missing", tmp / "src/link-dir", tmp / "src/Thumbs.db"};
  // Given with a trailing slash, which must not keep it from matching the folder.
  o.SkipDirs = {tmp / "src/store/"};
  auto m = backup::Run(bg, o);
  ASSERT_TRUE(m) << m.error();
  std::vector<std::string> got;
  for (const auto& e : m->Entries)
    got.push_back(e.Path.substr(tmp.path().size()) + (e.Dir ? "/" : ""));
  // THUMBS.DB is dropped because a pattern may equal a name ignoring case, while x.TMP stays and
  // y.tmp goes because globs are case-sensitive. Thumbs.db is left out below src yet taken as a
  // root, so excludes do not apply to a root itself.
  EXPECT_EQ(got, (std::vector<std::string>{"/src/a/b/", "/src/a/b/deep.txt", "/src/a/",
                                           "/src/a/top.txt", "/src/", "/src/x.TMP",
                                           "/src/Thumbs.db/", "/src/Thumbs.db/inside"}));
  // The doubled slash, the dot and the trailing slash are gone from the recorded root.
  EXPECT_EQ(m->Roots[1], tmp / "src/a");
  EXPECT_EQ(m->Roots.size(), 6u);
  // Only the missing root is reported. Links, excluded names and skipped folders leave no Skip,
  // not even the link given as a root.
  EXPECT_EQ(m->Skips, (std::vector<Skip>{{tmp / "missing", "removed during the backup"}}));
  EXPECT_EQ(m->Skipped, 1);
}

TEST_F(RunTest, NamesThatDifferOnlyInCaseAreTwoFiles) {
  tmp.Write("src/Report.txt", "upper");
  tmp.Write("src/report.txt", "lower");
  auto first = backup::Run(bg, options());
  ASSERT_TRUE(first) << first.error();
  // Holds only on a file system that tells the two names apart.
  ASSERT_EQ(first->Files, 2);
  // Same sizes and times: each must still take its own chunks from the parent.
  struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (tmp / "src/Report.txt").c_str(), ts, 0);
  ::utimensat(AT_FDCWD, (tmp / "src/report.txt").c_str(), ts, 0);
  // A fresh parent is needed, since the first manifest still has the times from before they were
  // made equal. Both files are 5 bytes long, so only the spelling of the path tells them apart: a
  // lookup ignoring case could swap their chunks unnoticed.
  auto base = backup::Run(bg, options());
  auto o = options();
  o.Parent = &*base;
  auto second = backup::Run(bg, o);
  ASSERT_TRUE(second);
  EXPECT_EQ(find(*second, "Report.txt")->Chunks, std::vector{cipher.ID("upper")});
  EXPECT_EQ(find(*second, "report.txt")->Chunks, std::vector{cipher.ID("lower")});
}

TEST_F(RunTest, Alerts) {
  tmp.Write("src/x", "x");
  Manifest alerted;
  // The second member is the name that Acked is compared with: "1-aaaa" in the list ends the
  // inheritance.
  alerted.Alert = Alert{"ransomware", "1-aaaa", base::Time::Unix(100), false, {"old"}};
  Manifest threat_parent;
  threat_parent.Alert = Alert{"threat", "", {}, false, {"virus"}};
  struct Case {
    std::string name;
    const Manifest* parent;
    std::vector<std::string> acked, threats;
    std::optional<Alert> want;
  } cases[] = {
      {"none", nullptr, {}, {}, std::nullopt},
      {"inherited",
       &alerted,
       {},
       {},
       Alert{"ransomware",
             "1-aaaa",
             base::Time::Unix(100),
             true,
             {"This backup follows one whose changes looked like ransomware, and nobody has "
              "said those changes were theirs."}}},
      {"acknowledged", &alerted, {"1-aaaa"}, {}, std::nullopt},
      {"threat parent is not inherited", &threat_parent, {}, {}, std::nullopt},
      {"threats",
       nullptr,
       {},
       {"a.exe: Eicar", "b.exe: Eicar"},
       Alert{"threat", "", {}, false, {"a.exe: Eicar", "b.exe: Eicar"}}},
  };
  // The cases share one store and add a snapshot each. The parents have no entries, so nothing but
  // their alert can affect the run.
  for (const auto& tc : cases) {
    auto o = options();
    o.Parent = tc.parent;
    o.Acked = tc.acked;
    o.Threats = tc.threats;
    auto m = backup::Run(bg, o);
    ASSERT_TRUE(m) << tc.name;
    // An inherited alert keeps its kind, name and time, but the fourth member becomes true and one
    // new reason replaces "old".
    EXPECT_EQ(m->Alert, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace zarkel::backup

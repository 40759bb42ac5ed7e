#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/backup/testdir_test.h"
#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

using testing::SetAge;
using testing::TempDir;

const base::Context bg;

std::string id(char c) { return std::string(64, c); }

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (e->d_type == DT_DIR) {
        for (auto& sub : tree(dir + "/" + n)) out.push_back(n + "/" + sub);
      } else {
        out.push_back(n);
      }
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DirStore, Chunks) {
  TempDir tmp;
  DirStore s(tmp.path());
  ASSERT_FALSE(s.PutChunk(bg, id('a'), "first"));
  // A second blob for the same id (another nonce) keeps the first.
  ASSERT_FALSE(s.PutChunk(bg, id('a'), "second"));
  EXPECT_EQ(*s.GetChunk(bg, id('a')), "first");
  EXPECT_TRUE(base::Is(s.GetChunk(bg, id('b')).error(), ErrNotFound));
  // Not under its name before it is durable; every store value of the
  // folder sees it all the same.
  EXPECT_FALSE(exists(s.ChunkPath(id('a'))));
  DirStore again(tmp.path());
  EXPECT_TRUE(again.Missing(bg, {id('a')})->empty());
  EXPECT_EQ(*again.GetChunk(bg, id('a')), "first");
  ASSERT_FALSE(s.Sync());
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"chunks/aa/" + id('a')});
  EXPECT_EQ(*again.GetChunk(bg, id('a')), "first");

  auto missing = s.Missing(bg, {id('b'), id('a'), id('b')});
  EXPECT_EQ(*missing, (std::vector<std::string>{id('b'), id('b')}));
  for (const std::string& bad : {std::string("AA"), "../" + id('a').substr(3), id('A')}) {
    EXPECT_EQ(s.Missing(bg, {id('b'), bad}).error().Message(), "bad chunk id") << bad;
    EXPECT_EQ(s.PutChunk(bg, bad, "x").Message(), "bad chunk id") << bad;
    EXPECT_EQ(s.GetChunk(bg, bad).error().Message(), "bad chunk id") << bad;
  }
  EXPECT_EQ(tree(tmp.path()).size(), 1u);

  // A damaged store cannot make a reader hold more than a chunk's worth.
  tmp.Write("chunks/ff/" + id('f'), std::string(kMaxChunkBlob + 1, 'x'));
  auto big = s.GetChunk(bg, id('f'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().ends_with("is too large")) << big.error();
}

TEST(DirStore, ConcurrentWritersOfOneID) {
  TempDir tmp;
  DirStore s(tmp.path());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back(
        [&, i] { EXPECT_FALSE(s.PutChunk(bg, id('c'), std::string(100000, 'a' + i))); });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(s.Sync());
  // One whole blob, no temporary file left behind.
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"chunks/cc/" + id('c')});
  std::string got = *s.GetChunk(bg, id('c'));
  EXPECT_EQ(got, std::string(100000, got[0]));
}

// A blob sent in parts learns at its commit whether the store holds its
// id: one stored meanwhile keeps its blob, one pruned meanwhile is stored
// again from the new blob.
TEST(DirStore, StreamedChunkIsHeldOrNotAsOfItsCommit) {
  TempDir tmp;
  DirStore s(tmp.path());
  auto late = s.BeginChunk(id('a'));
  ASSERT_TRUE(late) << late.error();
  ASSERT_FALSE(late->Write("sec"));
  ASSERT_FALSE(s.PutChunk(bg, id('a'), "first"));
  ASSERT_FALSE(late->Write("ond"));
  ASSERT_FALSE(late->Commit());
  ASSERT_FALSE(s.Sync());
  EXPECT_EQ(*s.GetChunk(bg, id('a')), "first");

  auto again = s.BeginChunk(id('a'));
  ASSERT_TRUE(again) << again.error();
  ASSERT_FALSE(again->Write("third"));
  Pruned out;
  ASSERT_FALSE(s.Prune(bg, {}, out));
  ASSERT_EQ(out.Removed, 1);
  ASSERT_FALSE(again->Commit());
  ASSERT_FALSE(s.Sync());
  EXPECT_EQ(*s.GetChunk(bg, id('a')), "third");
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"chunks/aa/" + id('a')});
}

TEST(DirStore, RefsAndSnapshots) {
  TempDir tmp;
  DirStore s(tmp.path());
  const std::string name = "100-0001";
  ASSERT_FALSE(s.PutRefs(bg, name, {id('b'), id('a'), id('b')}));
  auto raw = base::ReadFile(s.SnapshotPath(name, ".refs"));
  std::string want(32, '\xaa');
  want += std::string(32, '\xbb');
  EXPECT_EQ(*raw, want);
  IDSet ids;
  EXPECT_TRUE(*s.Refs(name, ids));
  EXPECT_EQ(ids, (IDSet{id('a'), id('b')}));
  EXPECT_EQ(s.PutRefs(bg, name, {id('a'), "nope"}).Message(), "bad chunk id");
  EXPECT_EQ(*base::ReadFile(s.SnapshotPath(name, ".refs")), want);
  ASSERT_FALSE(s.PutRefs(bg, "100-0002", {}));
  EXPECT_EQ(*base::ReadFile(s.SnapshotPath("100-0002", ".refs")), "");
  EXPECT_EQ(s.PutRefsRaw(name, "short").Message(), "bad chunk list");
  EXPECT_EQ(s.PutRefs(bg, "Bad", {}).Message(), "bad snapshot name");

  // A snapshot whose list names chunks the store lacks is refused.
  auto gone = s.PutSnapshot(bg, name, "meta1", "full1");
  EXPECT_TRUE(base::Is(gone, ErrChunksGone)) << gone;
  EXPECT_EQ(gone.Message(),
            "the store no longer holds 2 of the pieces this backup needs; the next backup sends "
            "them again");
  EXPECT_FALSE(s.Has(name));
  ASSERT_FALSE(s.PutChunk(bg, id('a'), "bytes of a"));
  ASSERT_FALSE(s.Sync());
  ASSERT_FALSE(s.PutChunk(bg, id('b'), "bytes of b"));  // still waiting
  // A leftover manifest without a summary is overwritten.
  tmp.Write("snapshots/" + name + ".full", "stale");
  ASSERT_FALSE(s.PutSnapshot(bg, name, "meta1", "full1"));
  EXPECT_TRUE(s.Has(name));
  EXPECT_TRUE(s.Stored(name).has_value());
  EXPECT_TRUE(base::Is(s.PutSnapshot(bg, name, "meta2", "full2"), ErrExists));
  EXPECT_TRUE(base::Is(s.PutRefs(bg, name, {}), ErrExists));
  EXPECT_EQ(*s.GetSnapshot(bg, name), "full1");
  EXPECT_EQ(*base::ReadFile(s.SnapshotPath(name, ".meta")), "meta1");

  ASSERT_FALSE(s.PutSnapshot(bg, "99-ffff", "meta0", "full0"));
  // Only valid names with a summary are listed, oldest first.
  tmp.Write("snapshots/BAD-1.meta", "x");
  tmp.Write("snapshots/1-abcd.meta.123.4.tmp", "x");
  tmp.Write("snapshots/5-abcd.full", "x");
  auto list = s.Snapshots(bg);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<SnapshotBlob>{{"99-ffff", "meta0"}, {name, "meta1"}}));
  EXPECT_EQ(*DecodeSnapshotBlobs(EncodeSnapshotBlobs(*list)), *list);
  EXPECT_EQ(EncodeSnapshotBlobs({}), "[]");

  ::unlink(s.SnapshotPath("99-ffff", ".full").c_str());
  EXPECT_FALSE(s.DeleteSnapshot(bg, "99-ffff"));
  EXPECT_TRUE(base::Is(s.DeleteSnapshot(bg, "99-ffff"), ErrNotFound));
  EXPECT_TRUE(base::Is(s.GetSnapshot(bg, "99-ffff").error(), ErrNotFound));
  EXPECT_EQ(s.GetSnapshot(bg, "../x").error().Message(), "bad snapshot name");
}

TEST(DirStore, Prune) {
  TempDir tmp;
  DirStore s(tmp.path());
  for (char c : {'a', 'b', 'c'}) ASSERT_FALSE(s.PutChunk(bg, id(c), std::string(10, c)));
  ASSERT_FALSE(s.Sync());
  std::string fresh_tmp = tmp.Write("chunks/dd/" + id('d') + ".1.2.tmp", "in flight");
  std::string old_tmp = tmp.Write("chunks/ee/" + id('e') + ".1.3.tmp", "abandoned");
  SetAge(old_tmp, 25 * 3600);
  std::string other = tmp.Write("chunks/aa/README", "left alone");
  std::string young = tmp.Write("snapshots/1-aaaa.full", "x");
  std::string old = tmp.Write("snapshots/2-aaaa.refs", "x");
  std::string kept = tmp.Write("snapshots/3-aaaa.full", "x");
  tmp.Write("snapshots/3-aaaa.meta", "x");
  SetAge(young, 23 * 3600);
  SetAge(old, 25 * 3600);
  SetAge(kept, 48 * 3600);

  Pruned out;
  ASSERT_FALSE(s.Prune(bg, {id('b')}, out));
  EXPECT_EQ(out.Removed, 2);
  EXPECT_EQ(out.Freed, 20);
  EXPECT_EQ(*s.Missing(bg, {id('a'), id('b'), id('c')}),
            (std::vector<std::string>{id('a'), id('c')}));
  EXPECT_TRUE(exists(fresh_tmp));
  EXPECT_FALSE(exists(old_tmp));
  EXPECT_TRUE(exists(other));
  EXPECT_TRUE(exists(young));
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(kept));

  // An ended context stops before the next file; what was done is counted.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_TRUE(base::Is(s.Prune(ctx, {}, out), base::ErrCanceled));
  EXPECT_EQ(out.Removed, 0);

  ASSERT_FALSE(s.Prune(bg, {}, out));
  EXPECT_EQ(out.Removed, 1);
  auto st = s.Stats(bg);
  EXPECT_EQ(st->Snapshots, 1);
  EXPECT_EQ(st->Chunks, 2);  // the young temporary file and README
}

TEST(DirStore, UnreadableRecordsStopRatherThanHideASnapshot) {
  // A record that cannot be read (here a link to itself: ELOOP; EIO or
  // EMFILE act alike) is no absent record.
  TempDir tmp;
  DirStore s(tmp.path());
  ASSERT_FALSE(s.PutChunk(bg, id('a'), "x"));
  ASSERT_FALSE(s.PutSnapshot(bg, "1-aaaa", "meta", "full"));
  std::string refs = tmp.Write("snapshots/2-bbbb.refs", std::string(32, '\xaa'));
  SetAge(refs, 48 * 3600);
  const std::string meta = s.SnapshotPath("2-bbbb", ".meta");
  ASSERT_EQ(::symlink(meta.c_str(), meta.c_str()), 0);

  auto list = s.Snapshots(bg);
  ASSERT_FALSE(list);
  EXPECT_EQ(base::ErrnoOf(list.error()), ELOOP) << list.error();
  Pruned out;
  EXPECT_EQ(base::ErrnoOf(s.Prune(bg, {id('a')}, out)), ELOOP);
  EXPECT_TRUE(exists(refs));

  const std::string looped = s.SnapshotPath("1-aaaa", ".refs");
  ASSERT_EQ(::symlink(looped.c_str(), looped.c_str()), 0);
  IDSet ids;
  EXPECT_FALSE(s.Refs("1-aaaa", ids));
  // Provably absent: no list, and a listing without the unfinished one.
  EXPECT_FALSE(*s.Refs("3-cccc", ids));
  ::unlink(meta.c_str());
  EXPECT_EQ(s.Snapshots(bg)->size(), 1u);
}

TEST(DirStore, BatchedChunkThatFailsToTakeItsNameStaysWaiting) {
  TempDir tmp;
  DirStore s(tmp.path());
  ASSERT_FALSE(s.PutChunk(bg, id('b'), "bytes of b"));
  // Something in the way of the name: the flush fails for this chunk.
  tmp.Write("chunks/bb/" + id('b') + "/in-the-way", "");
  EXPECT_TRUE(s.Sync());
  ::unlink((s.ChunkPath(id('b')) + "/in-the-way").c_str());
  ::rmdir(s.ChunkPath(id('b')).c_str());
  EXPECT_TRUE(s.Missing(bg, {id('b')})->empty());
  auto got = s.GetChunk(bg, id('b'));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "bytes of b");
  ASSERT_FALSE(s.Sync());
  EXPECT_EQ(*base::ReadFile(s.ChunkPath(id('b'))), "bytes of b");
}

// A waiting chunk whose temporary file went away (a prune takes day-old
// ones): the flush forgets it and fails, so the snapshot that would name it
// is not stored, and the chunk is missing again for the next run.
TEST(DirStore, LostWaitingChunkStopsTheSnapshot) {
  TempDir tmp;
  DirStore s(tmp.path());
  ASSERT_FALSE(s.PutChunk(bg, id('e'), "bytes of e"));
  auto left = tree(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(::unlink((tmp.path() + "/" + left[0]).c_str()), 0);
  EXPECT_TRUE(s.Missing(bg, {id('e')})->empty()) << "still waiting";
  auto err = s.PutSnapshot(bg, "100-0001", "meta", "manifest");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with("was lost before it was stored")) << err;
  EXPECT_FALSE(s.Has("100-0001"));
  EXPECT_EQ(*s.Missing(bg, {id('e')}), std::vector<std::string>{id('e')});
  ASSERT_FALSE(s.PutChunk(bg, id('e'), "bytes of e"));
  ASSERT_FALSE(s.PutSnapshot(bg, "100-0001", "meta", "manifest"));
  EXPECT_EQ(*s.GetChunk(bg, id('e')), "bytes of e");
}

TEST(DirStore, MissingFolderIsEmpty) {
  TempDir tmp;
  DirStore s(tmp / "not/yet");
  EXPECT_TRUE(s.Snapshots(bg)->empty());
  EXPECT_EQ(*s.Stats(bg), Stats{});
  Pruned out;
  EXPECT_FALSE(s.Prune(bg, {}, out));
  EXPECT_EQ(out.Removed, 0);
  // The first chunk makes the folders.
  ASSERT_FALSE(s.PutChunk(bg, id('1'), "x"));
  ASSERT_FALSE(s.Sync());
  struct stat st;
  ASSERT_EQ(::stat((tmp / "not/yet/chunks/11").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s.ChunkPath(id('1')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zarkel::backup

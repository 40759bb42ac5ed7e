// The store check itself: clean on a store a run made, and each kind of
// damage it exists to find is reported.
#include "internal/backup/store_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/backup/run.h"
#include "internal/backup/testdir_test.h"
#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

using testing::CheckStore;

// Runs a real backup for each case, damages the store folder by hand and compares what CheckStore
// reports.
TEST(StoreCheck, FindsEachKindOfDamage) {
  struct Case {
    std::string name;
    std::function<void(DirStore&, const Manifest&)> damage;
    std::string want;  // in the first problem
  };
  // Skips entries without chunks, such as folders; the empty string means that no entry has any.
  auto firstChunk = [](const Manifest& m) {
    for (const auto& e : m.Entries) {
      if (!e.Chunks.empty()) return e.Chunks.front();
    }
    return std::string();
  };
  const Case cases[] = {
      {"untouched", [](DirStore&, const Manifest&) {}, ""},
      {"chunk gone",
       [&](DirStore& s, const Manifest& m) { ::unlink(s.ChunkPath(firstChunk(m)).c_str()); },
       "not found in the backup store"},
      {"chunk under another chunk's name",
       [&](DirStore& s, const Manifest& m) {
         // Needs a second file with different content, or both names would be the same chunk and
         // the swap would change nothing.
         std::string other;
         for (const auto& e : m.Entries) {
           if (!e.Chunks.empty() && e.Chunks.front() != firstChunk(m)) other = e.Chunks.front();
         }
         // A failed ASSERT in these lambdas leaves only the lambda; the loop body goes on to the
         // check.
         ASSERT_FALSE(other.empty());
         auto blob = base::ReadFile(s.ChunkPath(other));
         ASSERT_TRUE(blob);
         ASSERT_FALSE(base::WriteFileAtomic(s.ChunkPath(firstChunk(m)), *blob, 0600, false));
       },
       "cannot decrypt"},
      {"refs without a chunk",
       [&](DirStore& s, const Manifest& m) {
         // An empty file is still a valid list, of zero ids, so the first chunk looked up in it is
         // reported.
         ASSERT_FALSE(base::WriteFileAtomic(s.SnapshotPath(m.Name, ".refs"), "", 0600, false));
       },
       "missing from the refs"},
      {"manifest cut short",
       [](DirStore& s, const Manifest& m) {
         auto full = base::ReadFile(s.SnapshotPath(m.Name, ".full"));
         ASSERT_TRUE(full);
         ASSERT_FALSE(base::WriteFileAtomic(s.SnapshotPath(m.Name, ".full"),
                                            full->substr(0, full->size() / 2), 0600, false));
       },
       "manifest"},
  };
  auto key = NewKey();
  ASSERT_TRUE(key);
  Cipher cipher(*key);
  // Each case gets its own folder and store, since the damage is lasting; only the key is shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Two small files with different content give the two distinct chunks expected of the
    // untouched store.
    dir.Write("src/a.txt", "alpha");
    dir.Write("src/b/c.txt", "a file of its own");
    DirStore store(dir / "store");
    RunOptions opts{.Store = &store, .Cipher = &cipher, .Roots = {dir / "src"}};
    auto m = backup::Run(base::Context(), opts);
    ASSERT_TRUE(m) << m.error();
    c.damage(store, *m);
    auto check = CheckStore(base::Context(), store, cipher, &store);
    // Holds for the damaged cases too: none of them touches the .meta, which is what makes a
    // snapshot listed.
    EXPECT_EQ(check.Snapshots, 1);
    if (c.want.empty()) {
      EXPECT_TRUE(check.Clean()) << check.String();
      EXPECT_EQ(check.Chunks, 2);
    } else {
      ASSERT_FALSE(check.Clean());
      // Only the first problem is compared, because damage can have follow-on effects: a lost
      // chunk also makes the size of its file wrong.
      EXPECT_NE(check.Problems[0].find(c.want), std::string::npos) << check.String();
    }
  }
}

}  // namespace
}  // namespace zarkel::backup

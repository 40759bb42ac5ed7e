/*
 * Runs Restore against a real chunk store in a temporary folder and compares the files on disk
 * with what the manifest promised. The fixture seals content into chunks and lists it as entries;
 * a test adds its entries with Folder and File, takes the options from Options, runs Restore and
 * then looks at the result and the folder tree. Tests of the holding area set Hold as well and end
 * with Commit or Discard. Errors are listed in manifest order, so the order in which a test adds
 * its files matters to its expectations. One test needs root, another a second file system.
 */
#include "internal/backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/backup/store_test_util.h"
#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// The same n and seed give the same bytes, so a test can build the expected content again instead
// of keeping it. Adding 1 keeps seed 0 from starting at state 0, from which the shifts would
// produce nothing but zero bytes.
std::string Pseudo(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Lists folders as well as files, each starting with "/" below dir, and sorts them because the
// iterator promises no order. A temporary file left behind would show up here, so an exact list
// also proves that none is. Links to folders are listed but not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(e.path().string().substr(dir.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() : store_(store_dir_.path()) {
    Key k;
    k.Bytes[0] = 42;
    c_ = std::make_unique<Cipher>(k);
    m_.Name = "1765000000000000000-0000000a";
  }

  // Stores content in chunks of at most 4 KiB and lists the file.
  void File(const std::string& path, const std::string& content, int64_t mtime = 0) {
    // An mtime of 0 means that the restore sets no time on the file.
    Entry e{.Path = path, .Size = static_cast<int64_t>(content.size()), .ModTime = mtime};
    // 50000 bytes make 13 chunks, the last of 848 bytes; empty content makes none.
    for (size_t at = 0; at < content.size(); at += 4096) {
      std::string part = content.substr(at, 4096);
      // The id comes from the plain bytes and is needed before sealing, because a blob opens only
      // under the id it was sealed with.
      std::string id = c_->ID(part);
      EXPECT_FALSE(store_.PutChunk(ctx_, id, c_->Seal(part, id)));
      e.Chunks.push_back(id);
    }
    m_.Entries.push_back(std::move(e));
  }
  void Folder(const std::string& path) { m_.Entries.push_back(Entry{.Path = path, .Dir = true}); }

  // The options point at the fixture's store, key and manifest, so entries added after this call
  // are still seen, and a test may replace a single pointer.
  RestoreOptions Options(std::string dest, std::vector<std::string> paths = {}) {
    return RestoreOptions{.Store = &store_,
                          .Cipher = c_.get(),
                          .Manifest = &m_,
                          .Paths = std::move(paths),
                          .Dest = std::move(dest)};
  }

  base::Context ctx_;
  // Declared before store_, whose constructor takes this folder's path; the folder is also
  // destroyed after the store.
  TempDir store_dir_, dest_;
  DirStore store_;
  std::unique_ptr<Cipher> c_;
  Manifest m_;
};

TEST_F(RestoreTest, WritesFilesBitExactWithTheirTimes) {
  const std::string big = Pseudo(50000, 1);
  Folder("/Users/ann/Documents");
  Folder("/Users/ann/Documents/empty");
  // No Folder entry names "a", so the restore has to make it on the way to the file.
  File("/Users/ann/Documents/a/big.bin", big, 1700000000123456789);
  File("/Users/ann/Documents/note.txt", "hello", 1600000000000000000);
  File("/Users/ann/Documents/zero", "");
  File("/Users/ann/Other/x", "not chosen");
  // An existing file at a target is replaced whole.
  ASSERT_FALSE(base::MkdirAll(dest_ / "Documents"));
  // Longer than the new content, so that writing over it in place would leave a tail behind
  // "hello".
  ASSERT_FALSE(base::WriteFileAtomic(dest_ / "Documents/note.txt", "old and longer"));

  std::vector<Progress> seen;
  // The chosen path differs from the manifest in case and still matches. Its parent "/users/ann"
  // takes 10 characters off each path, which leaves "/Documents/note.txt" in the manifest's own
  // spelling.
  auto opts = Options(dest_.path(), {"/users/ann/documents"});
  opts.OnProgress = [&](const Progress& p) { seen.push_back(p); };
  RestoreResult r;
  ASSERT_FALSE(Restore(ctx_, opts, r));
  EXPECT_THAT(r.Errors, IsEmpty());
  EXPECT_EQ(r.Files, 3);
  // 50000 + 5 + 0 bytes; the file under Other is not selected.
  EXPECT_EQ(r.Bytes, 50005);
  EXPECT_THAT(Names(dest_.path()),
              ElementsAre("/Documents", "/Documents/a", "/Documents/a/big.bin", "/Documents/empty",
                          "/Documents/note.txt", "/Documents/zero"));
  EXPECT_TRUE(*base::ReadFile(dest_ / "Documents/a/big.bin") == big);
  EXPECT_EQ(*base::ReadFile(dest_ / "Documents/note.txt"), "hello");
  EXPECT_EQ(*base::ReadFile(dest_ / "Documents/zero"), "");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "Documents/a/big.bin").c_str(), &st), 0);
  // 1700000000123456789 ns splits into these seconds and the nanoseconds below.
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // One report comes before the first file, with the totals already filled in, and one after the
  // last.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().Phase, "restoring");
  EXPECT_EQ(seen.front().Files, 3);
  EXPECT_EQ(seen.front().Bytes, 50005);
  EXPECT_EQ(seen.back().Done, 50005);

  EXPECT_TRUE(base::Is(Restore(ctx_, Options(dest_.path(), {"/nowhere"}), r), ErrNothingSelected));
  RestoreOptions empty;
  EXPECT_TRUE(base::Is(Restore(ctx_, empty, r), ErrRestoreOptions));
}

TEST_F(RestoreTest, ChecksEveryChunkAndLeavesFailedTargetsAlone) {
  File("/d/good", "good content");
  // 6000 bytes make two chunks, of 4096 and 1904 bytes. Only the second is forged below, so the
  // first is already in the temporary file when the check fails.
  File("/d/forged", Pseudo(6000, 2));
  File("/d/missing", "gone chunk");
  File("/d/damaged", "damaged chunk");
  // The chunks under their names, as a stored snapshot has them.
  ASSERT_FALSE(store_.Sync());
  // A blob that opens under its id but holds other data.
  const std::string forged_id = m_.Entries[1].Chunks[1];
  ASSERT_FALSE(base::WriteFileAtomic(store_.ChunkPath(forged_id), c_->Seal("other", forged_id)));
  ASSERT_FALSE(base::RemoveFile(store_.ChunkPath(m_.Entries[2].Chunks[0])));
  std::string damaged = *base::ReadFile(store_.ChunkPath(m_.Entries[3].Chunks[0]));
  // One flipped bit is enough for the blob to fail to open.
  damaged.back() ^= 1;
  ASSERT_FALSE(base::WriteFileAtomic(store_.ChunkPath(m_.Entries[3].Chunks[0]), damaged));
  ASSERT_FALSE(base::MkdirAll(dest_ / "d"));
  ASSERT_FALSE(base::WriteFileAtomic(dest_ / "d/forged", "previous"));

  RestoreResult r;
  // Failed files do not fail the call: it returns no error and lists them in Errors.
  ASSERT_FALSE(Restore(ctx_, Options(dest_.path()), r));
  EXPECT_EQ(r.Files, 1);
  EXPECT_THAT(r.Errors,
              ElementsAre(Skip{"/d/forged", "chunk content does not match its name"},
                          Skip{"/d/missing", "fetch chunk: not found in the backup store"},
                          Skip{"/d/damaged", "cannot decrypt: wrong key or damaged data"}));
  EXPECT_EQ(*base::ReadFile(dest_ / "d/forged"), "previous");
  // Neither failed file without an earlier version appears, not even empty, and no temporary file
  // stays.
  EXPECT_THAT(Names(dest_.path()), ElementsAre("/d", "/d/forged", "/d/good"));
}

TEST_F(RestoreTest, HoldingAreaKeepsEverythingUntilCommit) {
  TempDir hold;
  Folder("/p/emptydir");
  File("/p/clean.txt", "clean");
  File("/p/infected.txt", "bad");
  File("/p/vanished.txt", "quarantined while checked");
  auto opts = Options(dest_.path(), {"/p"});
  // Turns the final path below the destination into one flat name: "p/clean.txt" becomes
  // "p_clean.txt". Files from different folders can then share the one holding folder.
  auto flat = [&](std::string_view final_path) {
    std::string name(final_path.substr(dest_.path().size() + 1));
    std::replace(name.begin(), name.end(), '/', '_');
    return hold / name;
  };
  opts.Hold = flat;
  RestoreResult r;
  ASSERT_FALSE(Restore(ctx_, opts, r));
  // Until Commit, Files counts what reached the holding area.
  EXPECT_EQ(r.Files, 3);
  ASSERT_EQ(r.Staged().size(), 3u);
  EXPECT_EQ(r.Staged()[0].Final, dest_ / "p/clean.txt");
  EXPECT_EQ(r.Staged()[0].Held, hold / "p_clean.txt");
  // Even the empty folder is only recorded so far.
  EXPECT_THAT(Names(dest_.path()), IsEmpty());

  ASSERT_FALSE(base::RemoveFile(hold / "p_vanished.txt"));
  // The key is the holding path, not the snapshot path or the final one.
  r.Commit({{hold / "p_infected.txt", "Eicar-Test-Signature"}});
  EXPECT_EQ(r.Files, 1);
  // Commit counts again from zero, and only the 5 bytes of "clean" reached their place.
  EXPECT_EQ(r.Bytes, 5);
  EXPECT_THAT(r.Held, ElementsAre(Skip{"/p/infected.txt", "Eicar-Test-Signature"},
                                  Skip{"/p/vanished.txt",
                                       "removed by the antivirus while it was checked"}));
  EXPECT_THAT(Names(dest_.path()), ElementsAre("/p", "/p/clean.txt", "/p/emptydir"));
  EXPECT_THAT(Names(hold.path()), IsEmpty());
  EXPECT_THAT(r.Staged(), IsEmpty());
  r.Commit({});  // a second call changes nothing
  EXPECT_EQ(r.Files, 0);

  RestoreResult again;
  TempDir other;
  auto opts2 = Options(other.path(), {"/p"});
  // The last element alone is enough here, as the three names differ.
  opts2.Hold = [&](std::string_view final_path) { return hold / std::string(Base(final_path)); };
  ASSERT_FALSE(Restore(ctx_, opts2, again));
  EXPECT_EQ(Names(hold.path()).size(), 3u);
  again.Discard();
  EXPECT_EQ(again.Files, 0);
  EXPECT_THAT(Names(hold.path()), IsEmpty());
  EXPECT_THAT(Names(other.path()), IsEmpty());
}

TEST_F(RestoreTest, CommitCopiesAcrossFileSystems) {
  char tmpl[] = "/dev/shm/zkl-hold-XXXXXX";
  struct stat shm {
  }, dest{};
  // Different device numbers make the rename in moveFile fail with EXDEV, which is what forces the
  // copy. mkdtemp comes last so that no folder is made when an earlier condition skips the test;
  // it writes the final name into tmpl.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dest_.path().c_str(), &dest) != 0 ||
      shm.st_dev == dest.st_dev || !::mkdtemp(tmpl)) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << dest_.path();
  }
  const std::string hold = tmpl;
  File("/q/moved.bin", Pseudo(10000, 3), 1500000000000000000);
  auto opts = Options(dest_.path(), {"/q"});
  opts.Hold = [&](std::string_view final_path) { return hold + "/" + Base(final_path); };
  RestoreResult r;
  ASSERT_FALSE(Restore(ctx_, opts, r));
  r.Commit({});
  EXPECT_THAT(r.Errors, IsEmpty());
  EXPECT_EQ(r.Files, 1);
  EXPECT_TRUE(*base::ReadFile(dest_ / "q/moved.bin") == Pseudo(10000, 3));
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "q/moved.bin").c_str(), &st), 0);
  // The time passes through two writes: from the entry to the held file, and from there to the
  // copy.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_THAT(Names(dest_.path()), ElementsAre("/q", "/q/moved.bin"));
  // After a copy the source has to be removed separately; rmdir below also needs the folder empty.
  EXPECT_THAT(Names(hold), IsEmpty());
  ::rmdir(hold.c_str());
}

TEST_F(RestoreTest, NeverWritesOutsideTheDestination) {
  TempDir outside;
  File("/base/../../escape.txt", "x");
  File("/base/./dot.txt", "x");
  // The length is given because a plain literal would end at the NUL: 9 characters before it, the
  // NUL itself and 4 after it.
  File(std::string("/base/nul\0.txt", 14), "x");
  File("/link/inside.txt", "x");
  File("/base/ok.txt", "fine");
  // A folder on the way that is a link to elsewhere.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest_ / "link").c_str()), 0);

  RestoreResult r;
  ASSERT_FALSE(Restore(ctx_, Options(dest_.path()), r));
  EXPECT_EQ(r.Files, 1);
  ASSERT_EQ(r.Errors.size(), 4u);
  EXPECT_EQ(r.Errors[0].Reason, "the path has \".\" or \"..\" elements");
  EXPECT_EQ(r.Errors[1].Reason, "the path has \".\" or \"..\" elements");
  EXPECT_EQ(r.Errors[2].Reason, "the path holds a NUL byte");
  // The first three files fail while their paths are mapped; this one maps well and fails only
  // when the folder "link" is entered.
  EXPECT_THAT(r.Errors[3].Reason, ::testing::HasSubstr("is a symbolic link"));
  EXPECT_THAT(Names(outside.path()), IsEmpty());
  EXPECT_EQ(*base::ReadFile(dest_ / "base/ok.txt"), "fine");

  // To the original places, only full paths of this system.
  Manifest windows;
  // It needs no chunks, since it fails before anything is fetched.
  windows.Entries.push_back(Entry{.Path = "C:\\Users\\x.txt", .Size = 0});
  RestoreResult w;
  auto opts = Options("");
  opts.Manifest = &windows;
  ASSERT_FALSE(Restore(ctx_, opts, w));
  EXPECT_THAT(w.Errors,
              ElementsAre(Skip{"C:\\Users\\x.txt", "the path is not a full path on this system"}));
}

TEST_F(RestoreTest, OriginalPlacesFollowNoLinkOnTheWay) {
  // The root service restores to full paths: a folder on the way swapped
  // for a link must not carry the file somewhere else.
  TempDir place, elsewhere;
  ASSERT_FALSE(base::MkdirAll(place / "kept"));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (place / "swapped").c_str()), 0);
  // With no destination the entries must be real absolute paths, so they are built from the
  // temporary folder. That folder's own path must hold no link either, since it is entered from
  // "/".
  File(place / "swapped/deep/x.txt", "diverted?");
  File(place / "kept/y.txt", "in place");
  RestoreResult r;
  ASSERT_FALSE(Restore(ctx_, Options(""), r));
  EXPECT_EQ(r.Files, 1);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Path, place / "swapped/deep/x.txt");
  EXPECT_THAT(r.Errors[0].Reason, ::testing::HasSubstr("is a symbolic link"));
  // Not even the folder "deep" was made behind the link.
  EXPECT_THAT(Names(elsewhere.path()), IsEmpty());
  EXPECT_EQ(*base::ReadFile(place / "kept/y.txt"), "in place");
}

// A replaced file keeps its owner and permission bits; a new one gets the
// folder owner's and 0644. Names of every length restore.
TEST_F(RestoreTest, ReplacedFilesKeepTheirOwnerAndMode) {
  ASSERT_EQ(::getuid(), 0u) << "needs root to hand files to other accounts";
  // A name this long leaves no room for a suffix, so it restores only because the temporary name
  // is a short hash of 20 characters.
  const std::string longest(255, 'n');
  File("/o/private.txt", "restored secret");
  File("/o/fresh.txt", "new");
  File("/o/" + longest, "long name");
  ASSERT_FALSE(base::MkdirAll(dest_ / "o"));
  ASSERT_EQ(::chown((dest_ / "o").c_str(), 4321, 4322), 0);
  ASSERT_FALSE(base::WriteFileAtomic(dest_ / "o/private.txt", "old secret"));
  ASSERT_EQ(::chown((dest_ / "o/private.txt").c_str(), 1234, 1235), 0);
  ASSERT_EQ(::chmod((dest_ / "o/private.txt").c_str(), 0600), 0);
  // Both ways of placing a file must give the same owners and modes. In the second round fresh.txt
  // and the long name already exist, so they keep what the first round gave them.
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "through the holding area" : "straight");
    TempDir hold;
    auto opts = Options(dest_.path(), {"/o"});
    if (held) opts.Hold = [&](std::string_view p) { return hold / std::string(Base(p)); };
    RestoreResult r;
    ASSERT_FALSE(Restore(ctx_, opts, r));
    if (held) r.Commit({});
    EXPECT_THAT(r.Errors, IsEmpty());
    EXPECT_EQ(r.Files, 3);
    struct Want {
      std::string name;
      uid_t uid;
      gid_t gid;
      mode_t mode;
    } wants[] = {{"private.txt", 1234, 1235, 0600}, {"fresh.txt", 4321, 4322, 0644},
                 {longest, 4321, 4322, 0644}};
    for (const auto& w : wants) {
      struct stat st {};
      ASSERT_EQ(::stat((dest_ / "o/" + w.name).c_str(), &st), 0) << w.name;
      EXPECT_EQ(st.st_uid, w.uid) << w.name;
      EXPECT_EQ(st.st_gid, w.gid) << w.name;
      // The wider mask also shows that no set-id or sticky bit appeared.
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
    }
    EXPECT_EQ(*base::ReadFile(dest_ / "o/private.txt"), "restored secret");
    EXPECT_EQ(*base::ReadFile(dest_ / "o/" + longest), "long name");
    EXPECT_THAT(Names(dest_ / "o"), ElementsAre("/" + std::string("fresh.txt"), "/" + longest,
                                                "/private.txt"));
  }
}

// Names as this system has them: the longest a name can be, a backslash
// (part of a name here), and names that differ only in case (two files on
// the file system that held them). Browsing and choosing keep them apart.
TEST_F(RestoreTest, NamesRestoreAsTheyWere) {
  const std::string longest(255, 'n');
  m_.Roots = {"/odd"};
  Folder("/odd");
  // Needs a destination that tells names apart by case; otherwise the two folders would fall
  // together.
  Folder("/odd/Dir");
  Folder("/odd/dir");
  File("/odd/Dir/a", "upper dir");
  File("/odd/dir/a", "lower dir");
  File("/odd/Case.txt", "upper");
  File("/odd/case.txt", "lower");
  File("/odd/back\\slash.txt", "backslash");
  File("/odd/" + longest, "long");

  std::vector<std::string> names;
  for (const auto& e : m_.Children("/odd")) names.push_back(Base(e.Path));
  // Folders come before files, and names differing only in case stay side by side as separate
  // entries.
  EXPECT_THAT(names, ElementsAre("Dir", "dir", "back\\slash.txt", "Case.txt", "case.txt", longest));
  EXPECT_THAT(m_.Children("/odd/Dir"), ElementsAre(m_.Entries[3]));
  // The backslash is part of the name, so there is no folder "back" with a child in it.
  EXPECT_THAT(m_.Children("/odd/back"), IsEmpty());

  // The common folder decides the expected names. One chosen path is taken from "/odd", giving
  // "/case.txt"; "/odd/Dir/a" with "/odd/case.txt" climbs from "/odd/Dir" to "/odd", giving
  // "/Dir/a"; with nothing chosen "/odd" itself stays in front.
  struct Case {
    std::vector<std::string> paths;
    std::map<std::string, std::string> want;  // below the destination
  } cases[] = {
      {{"/odd/case.txt"}, {{"/case.txt", "lower"}}},
      {{"/odd/Case.txt"}, {{"/Case.txt", "upper"}}},
      {{"/odd/back\\slash.txt"}, {{"/back\\slash.txt", "backslash"}}},
      {{"/odd/" + longest}, {{"/" + longest, "long"}}},
      {{"/odd/Dir"}, {{"/Dir", ""}, {"/Dir/a", "upper dir"}}},
      {{"/odd/Dir/a", "/odd/case.txt"}, {{"/Dir", ""}, {"/Dir/a", "upper dir"}, {"/case.txt", "lower"}}},
      {{},
       {{"/odd", ""},
        {"/odd/Dir", ""},
        {"/odd/dir", ""},
        {"/odd/Dir/a", "upper dir"},
        {"/odd/dir/a", "lower dir"},
        {"/odd/Case.txt", "upper"},
        {"/odd/case.txt", "lower"},
        {"/odd/back\\slash.txt", "backslash"},
        {"/odd/" + longest, "long"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    TempDir dest;
    RestoreResult r;
    ASSERT_FALSE(Restore(ctx_, Options(dest.path(), c.paths), r));
    EXPECT_THAT(r.Errors, IsEmpty());
    std::map<std::string, std::string> got;
    for (const auto& name : Names(dest.path())) {
      auto text = base::ReadFile(dest.path() + name);
      // A folder cannot be read as a file and gets empty text, which is why folders stand with ""
      // in want.
      got[name] = text ? *text : "";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RestoreTest, CancellationStopsBeforeTheNextFile) {
  File("/c/one", "1");
  File("/c/two", "2");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto opts = Options(dest_.path());
  // Done first exceeds 0 right after the single chunk of "one" is written, and that chunk is
  // reported without waiting. The file is therefore complete, and the check before "two" ends the
  // restore.
  opts.OnProgress = [&, cancel = cancel](const Progress& p) {
    if (p.Done > 0) cancel();
  };
  RestoreResult r;
  EXPECT_TRUE(base::Is(Restore(ctx, opts, r), base::ErrCanceled));
  EXPECT_EQ(r.Files, 1);
  EXPECT_THAT(Names(dest_.path()), ElementsAre("/c", "/c/one"));
}

}  // namespace
}  // namespace zarkel::backup

/*
 * Tests the exclude patterns, path cleaning, walk and opener against real temporary folders. The
 * swap tests first let a file or folder be seen as it was, then replace it on disk and check that
 * the opener reports the change instead of following it. The last test does the same through a
 * whole backup run, using the progress callback to place the swap between walk and read.
 */
#include "internal/backup/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/backup/testdir_test.h"

namespace zarkel::backup {
namespace {

using testing::TempDir;

const base::Context bg;

// "THUMBS.DB" matches by equality without regard to case, while "x.TMP" does not match "*.tmp",
// because globs compare exact letters.
TEST(Walk, Excluded) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"THUMBS.DB", true}, {"x.TMP", false},     {"x.tmp", true}, {"~$doc.docx", true},
      {".ds_store", true}, {"notes.txt", false}, {"[bad", false}, {"a[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(excluded(c.name, defaultExcludes), c.want) << c.name;
  // An invalid pattern matches only by equality; escapes work.
  EXPECT_TRUE(excluded("[bad", {"[BAD"}));
  // An fnmatch that took the open bracket literally would not match here either. What counts is
  // that the broken class is not read as one holding "b".
  EXPECT_FALSE(excluded("b", {"[b"}));
  EXPECT_TRUE(excluded("a*", {"a\\*"}));
  EXPECT_FALSE(excluded("ab", {"a\\*"}));
  EXPECT_TRUE(excluded("cat", {"c?t", "zzz"}));
}

TEST(Walk, CleanPath) {
  // Covers doubled slashes, ".." above the root, the bare root, a relative path that climbs out,
  // and the empty path.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"/a//b/./c/", "/a/b/c"},
                                                                          {"/a/../../b", "/b"},
                                                                          {"/", "/"},
                                                                          {"a/../..", ".."},
                                                                          {"", "."}}) {
    EXPECT_EQ(cleanPath(in), want) << in;
  }
}

TEST(Walk, SpecialFilesAndBadNames) {
  TempDir tmp;
  tmp.Write("src/ok", "1");
  ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0600), 0);
  tmp.Write(std::string("src/bad\xff") + "name", "2");
  // The literal is split because "d" is a hex digit and would otherwise become part of the escape.
  // The file inside must not turn up, since a folder with a bad name is not entered.
  tmp.Write(std::string("src/bad\xc3") + "dir/inside", "3");
  RunOptions o;
  o.Roots = {tmp / "src"};
  auto s = scan(bg, nullptr, o);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->files.size(), 1u);
  EXPECT_EQ(s->entries[s->files[0]].Path, tmp / "src/ok");
  // The skips come in byte order of the names: 0xc3 before 0xff, and "b" before "p".
  std::vector<Skip> want = {{tmp / "src/bad\xc3"
                                   "dir",
                             std::string(kReasonBadName)},
                            {tmp / "src/bad\xff"
                                   "name",
                             std::string(kReasonBadName)},
                            {tmp / "src/pipe", std::string(kReasonNotRegular)}};
  EXPECT_EQ(s->skips, want);
  EXPECT_TRUE(s->any_read);
}

// When case is ignored, "A.txt" sorts first and takes the shared key, so "a.txt" is left out and
// one file remains.
TEST(Walk, NamesDifferingInCaseFollowTheFileSystem) {
  TempDir tmp;
  tmp.Write("src/a.txt", "1");
  tmp.Write("src/A.txt", "2");
  RunOptions o;
  o.Roots = {tmp / "src"};
  struct Case {
    CaseQuery sensitive;
    size_t files;
  } cases[] = {
      {[](int) { return true; }, 2},   // a case-sensitive volume keeps both
      {[](int) { return false; }, 1},  // where they cannot both exist, one
      {nullptr, 2},                    // Linux file systems tell case apart
  };
  for (const auto& c : cases) {
    auto s = scan(bg, nullptr, o, c.sensitive);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->files.size(), c.files);
  }
}

TEST(Walk, OpenerRefusesSwaps) {
  TempDir tmp;
  tmp.Write("src/d/f", "data");
  tmp.Write("src/d/g", "data");
  tmp.Write("src/e/h", "data");
  tmp.Write("outside/secret", "secret");
  const std::string root = tmp / "src";
  FileOpener op;
  // Leaves the descriptors of the root and "d" open in op, so the later opens in "d" start from
  // the held folder.
  auto f = op.Open(root, root + "/d/f");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(S_ISREG(f->st.st_mode));

  // A file swapped for a link, a folder swapped for a link, a FIFO in place
  // of a file: all refused with the walk's reason, none followed or waited on.
  ::unlink((root + "/d/g").c_str());
  ::symlink((tmp / "outside/secret").c_str(), (root + "/d/g").c_str());
  // The look before opening finds the link, so the leaf is never opened.
  auto g = op.Open(root, root + "/d/g");
  ASSERT_FALSE(g);
  EXPECT_EQ(openSkipReason(g.error()), kReasonBecameLink);

  ::rename((root + "/e").c_str(), (tmp / "e-moved").c_str());
  ::symlink((tmp / "outside").c_str(), (root + "/e").c_str());
  // "e" was not opened before, so this call must open it and meets the link. "secret" does exist
  // behind it, so a followed link would make the open succeed.
  auto h = op.Open(root, root + "/e/secret");
  ASSERT_FALSE(h);
  EXPECT_EQ(openSkipReason(h.error()), kReasonBecameLink);

  ::unlink((root + "/d/f").c_str());
  ASSERT_EQ(::mkfifo((root + "/d/f").c_str(), 0600), 0);
  // Opening a FIFO for reading can wait for a writer. It is refused on its type before any open.
  auto fifo = op.Open(root, root + "/d/f");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(openSkipReason(fifo.error()), kReasonBecameLink);

  ::unlink((root + "/d/f").c_str());
  // A missing file is no swap, so it gets the reason for a removed one.
  auto gone = op.Open(root, root + "/d/f");
  ASSERT_FALSE(gone);
  EXPECT_EQ(openSkipReason(gone.error()), "removed during the backup");
}

TEST(Walk, RunSkipsFileSwappedForLink) {
  TempDir tmp;
  tmp.Write("src/a", "first");
  tmp.Write("src/b", "second");
  tmp.Write("outside", "not ours");
  DirStore store(tmp / "store");
  Cipher c(*NewKey());
  RunOptions o;
  o.Store = &store;
  o.Cipher = &c;
  o.Roots = {tmp / "src"};
  // The first copy report comes before any file is opened.
  bool swapped = false;
  o.OnProgress = [&](const Progress& p) {
    if (p.Phase == "copying" && !swapped) {
      swapped = true;
      ::unlink((tmp / "src/b").c_str());
      ::symlink((tmp / "outside").c_str(), (tmp / "src/b").c_str());
    }
  };
  // "a" is reported as processed first; make it so by a parent that has it.
  auto parent = backup::Run(bg, RunOptions{&store, &c, {tmp / "src"}});
  ASSERT_TRUE(parent);
  // The content grows from 6 to 15 bytes, so "b" differs from what the parent run stored.
  tmp.Write("src/b", "second, changed");
  o.Parent = &*parent;
  auto m = backup::Run(bg, o);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(m->Files, 1);
  // The walk leaves links out silently, so this skip shows that "b" was listed as a regular file
  // and refused only when opened.
  EXPECT_EQ(m->Skips, (std::vector<Skip>{{tmp / "src/b", std::string(kReasonBecameLink)}}));
}

}  // namespace
}  // namespace zarkel::backup

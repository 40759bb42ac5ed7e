/*
 * Exercises the file helpers against a real file system and the path helpers on plain strings.
 * Each fixture test gets a fresh temporary folder in SetUp, builds its paths under it with Path,
 * and loses it in TearDown. An Error is true when something failed, so ASSERT_FALSE around a call
 * means that it must succeed.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zarkel::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer must be writable and tmpl holds
    // the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Names in dir that end in ".tmp": leftovers of a write.
  std::vector<std::string> Temporaries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, so results compare directly with values such as 0644.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Sets the process umask for one test.
class ScopedUmask {
 public:
  // The mask is process-wide; umask returns the earlier one, which the destructor puts back even
  // when a failed ASSERT returns early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndMode) {
  std::string path = Path("state.json");
  ASSERT_FALSE(WriteFileAtomic(path, "old content that is longer", 0644));
  ASSERT_EQ(ModeOf(path), 0644u);

  // Shorter than the first text, so a leftover tail would show; the default mode 0600 must also
  // replace the old file's 0644.
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(Temporaries(dir_).empty());

  // The mode asked for wins over the umask.
  ScopedUmask mask(077);
  // Under umask 077, open alone would turn 0644 into 0600; the fchmod in WriteFileAtomic brings
  // the read bits back. Empty data gives an empty file, not an error.
  ASSERT_FALSE(WriteFileAtomic(path, "", 0644, /*sync_dir=*/false));
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldStateAndLeavesNoTemporary) {
  // A parent that is a regular file: the temporary cannot even be made.
  std::string file = Path("file");
  ASSERT_FALSE(WriteFileAtomic(file, "keep me"));
  Error err = WriteFileAtomic(file + "/state", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + file + "/state: not a directory");
  EXPECT_EQ(ReadFile(file).value(), "keep me");

  // A folder in the way: the temporary is written, the rename fails, and the
  // temporary must go.
  std::string folder = Path("folder");
  ASSERT_FALSE(MkdirAll(folder));
  ASSERT_FALSE(WriteFileAtomic(folder + "/inside", "x"));
  err = WriteFileAtomic(folder, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EISDIR) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("rename " + folder + ": ")) << err.Message();
  EXPECT_EQ(ReadFile(folder + "/inside").value(), "x");
  EXPECT_TRUE(Temporaries(dir_).empty());
}

TEST_F(FilesTest, ConcurrentWritersNeverLeaveATornFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::string path = Path("shared");
  std::vector<std::string> contents;
  // Each writer repeats one letter, so a mix of two writes equals none of the entries. At 200000
  // bytes ReadFile needs at least four reads of its 65536-byte buffer, which leaves room for a
  // rename to land in between.
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(200000, char('a' + i)));
  ASSERT_FALSE(WriteFileAtomic(path, contents[0]));

  std::atomic<int> running{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        if (WriteFileAtomic(path, contents[i], 0600, /*sync_dir=*/false)) failures++;
      }
      running--;
    });
  }
  int reads = 0;
  int torn = 0;
  // The second condition forces at least one read even if the writers finish first.
  while (running.load() > 0 || reads == 0) {
    auto got = ReadFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ++reads;
    if (std::find(contents.begin(), contents.end(), *got) == contents.end()) ++torn;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(Temporaries(dir_).empty());
}

TEST_F(FilesTest, ReadFileMissingIsNotExist) {
  auto got = ReadFile(Path("missing"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNotExist));
  EXPECT_EQ(got.error().Message(), "open " + Path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, MkdirAllCreatesWithModeAndKeepsExisting) {
  ScopedUmask mask(022);
  std::string existing = Path("existing");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);

  // MkdirAll trims the trailing slash before it looks for the parent, so the slash does not count
  // as another element.
  std::string deep = existing + "/a/b/";
  ASSERT_FALSE(MkdirAll(deep, 0710));
  EXPECT_EQ(ModeOf(existing), 0755u);
  EXPECT_EQ(ModeOf(existing + "/a"), 0710u);
  EXPECT_EQ(ModeOf(existing + "/a/b"), 0710u);
  EXPECT_FALSE(MkdirAll(deep)) << "an existing folder is fine";

  std::string file = Path("file");
  ASSERT_FALSE(WriteFileAtomic(file, "x"));
  Error err = MkdirAll(file);
  EXPECT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  // The recursion climbs from file/sub/dir to file/sub and then to file, where stat finds a
  // non-folder; that ENOTDIR is returned unchanged through each level.
  err = MkdirAll(file + "/sub/dir");
  EXPECT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  EXPECT_EQ(ReadFile(file).value(), "x");
}

TEST_F(FilesTest, RemoveFile) {
  std::string path = Path("gone");
  ASSERT_FALSE(WriteFileAtomic(path, "x"));
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(RemoveFile(path)) << "a missing file is not an error";
  EXPECT_TRUE(RemoveFile(dir_)) << "a folder is not a file";
}

TEST(PathTest, DirBaseJoin) {
  struct Case {
    std::string_view path, dir, base;
  };
  // Dir cuts after the last slash and then cleans, while Base first strips trailing slashes. So
  // "a/b/" gives "a/b" and "b", and "/a/../b/c" is cut to "/a/../b/" and cleaned to "/b".
  const Case cases[] = {
      {"/a/b", "/a", "b"}, {"b", ".", "b"},         {"/a", "/", "a"},         {"/", "/", "/"},
      {"", ".", "."},      {"a/b/", "a/b", "b"},    {"/a/b/", "/a/b", "b"},   {"a//b", "a", "b"},
      {"./a", ".", "a"},   {"../a/b", "../a", "b"}, {"/a/../b/c", "/b", "c"}, {"//", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << "Dir(" << c.path << ")";
    EXPECT_EQ(Base(c.path), c.base) << "Base(" << c.path << ")";
  }

  struct JoinCase {
    std::string_view a, b, want;
  };
  // A ".." removes an earlier element if there is one (a/../b becomes b), piles up in a relative
  // path (../..), and vanishes at the root (/../a becomes /a).
  const JoinCase joins[] = {
      {"a", "b", "a/b"},     {"a/", "/b", "a/b"}, {"", "b", "b"},     {"a", "", "a"},
      {"", "", ""},          {"/", "b", "/b"},    {"a", "../b", "b"}, {"/a/b", "c/", "/a/b/c"},
      {"..", "..", "../.."}, {"/..", "a", "/a"},
  };
  for (const auto& j : joins) {
    EXPECT_EQ(JoinPath(j.a, j.b), j.want) << "JoinPath(" << j.a << ", " << j.b << ")";
  }
}

}  // namespace
}  // namespace zarkel::base

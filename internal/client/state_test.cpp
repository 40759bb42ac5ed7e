// state.json on disk: loading with the fallback to state.json.bak, the
// atomic save, removal, modes, concurrent saves and saves cut short by
// SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/client/client.h"

namespace zarkel::client {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "state_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Path(std::string_view name) const { return base::JoinPath(dir_, name); }
  std::string Read(std::string_view name) const {
    auto text = base::ReadFile(Path(name));
    return text ? *text : "<" + text.error().Message() + ">";
  }
  void Write(std::string_view name, std::string_view text) const {
    ASSERT_FALSE(base::MkdirAll(dir_, 0700));
    ASSERT_FALSE(base::WriteFileAtomic(Path(name), text));
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.insert(e.path().filename());
    return out;
  }

  static State Named(std::string name) {
    State s;
    s.DeviceName = std::move(name);
    s.NodeToken = "secret-token";
    return s;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(StateFileTest, SaveMakesPrivateFolderAndFile) {
  ASSERT_FALSE(Named("a").Save(dir_));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(Path("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read("state.json"), base::json::EncodeIndent(Named("a")));

  // An existing folder keeps its mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  ASSERT_FALSE(Named("b").Save(dir_));
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(StateFileTest, SaveKeepsTheLastGoodCopy) {
  ASSERT_FALSE(Named("one").Save(dir_));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json"}));
  ASSERT_FALSE(Named("two").Save(dir_));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "state.json.bak"}));
  EXPECT_EQ(Read("state.json.bak"), base::json::EncodeIndent(Named("one")));
  // The same state again (every poll saves it) rotates nothing.
  ASSERT_FALSE(Named("two").Save(dir_));
  EXPECT_EQ(Read("state.json"), base::json::EncodeIndent(Named("two")));
  EXPECT_EQ(Read("state.json.bak"), base::json::EncodeIndent(Named("one")));

  // A state.json that does not decode is replaced, never kept as the copy.
  Write("state.json", "{\"device_name\": \"torn");
  ASSERT_FALSE(Named("three").Save(dir_));
  EXPECT_EQ(Read("state.json.bak"), base::json::EncodeIndent(Named("one")));
  auto loaded = LoadState(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->DeviceName, "three");
}

TEST_F(StateFileTest, OnlyBackupPresent) {
  const std::string bak = base::json::EncodeIndent(Named("saved"));
  Write("state.json.bak", bak);
  auto loaded = LoadState(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, Named("saved"));

  ASSERT_FALSE(Named("next").Save(dir_));
  EXPECT_EQ(Read("state.json"), base::json::EncodeIndent(Named("next")));
  EXPECT_EQ(Read("state.json.bak"), bak);
}

TEST_F(StateFileTest, NeitherFilePresent) {
  for (const std::string& folder : {dir_, root_, std::string()}) {
    auto loaded = LoadState(folder);
    ASSERT_FALSE(loaded.has_value()) << folder;
    EXPECT_TRUE(base::Is(loaded.error(), base::ErrNotExist)) << loaded.error();
    EXPECT_NE(loaded.error().Message().find("state.json:"), std::string::npos) << loaded.error();
  }
}

TEST_F(StateFileTest, BadFilesFailWithTheirNameAndNoSecret) {
  // Each holds the marker "SECRET" in a secret field; no error may show it.
  const std::string cases[] = {
      "",
      R"({"private_key": "SECRET", "node_token": "SECR)",
      "null",
      R"(["SECRET"])",
      R"({"node_token": "SECRET", "node_id": "SECRET"})",
      R"({"relay_token": "SECRET", "peers": {"SECRET": 1}})",
      R"({"backup": {"key": "SECRET", "target": -1}})",
  };
  for (const auto& text : cases) {
    Write("state.json", text);
    auto direct = readState(Path("state.json"));
    ASSERT_FALSE(direct.has_value()) << text;
    const std::string& msg = direct.error().Message();
    EXPECT_TRUE(msg.starts_with("state.json: json: ")) << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;

    // Without a copy LoadState gives that error; with one, the copy.
    auto loaded = LoadState(dir_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Message(), msg);
    Write("state.json.bak", base::json::EncodeIndent(Named("good")));
    loaded = LoadState(dir_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->DeviceName, "good");
    ASSERT_FALSE(base::RemoveFile(Path("state.json.bak")));
  }

  // A broken copy reads with its own name.
  Write("state.json.bak", "{");
  auto bak = readState(Path("state.json.bak"));
  ASSERT_FALSE(bak.has_value());
  EXPECT_TRUE(bak.error().Message().starts_with("state.json.bak: json: ")) << bak.error();
}

TEST_F(StateFileTest, UnknownKeysLoadAndAreDroppedAtTheNextSave) {
  Write("state.json", R"({"device_name": "old", "legacy": {"a": [1]}, "Node_ID": 3})");
  auto loaded = LoadState(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->NodeID, 3u);
  ASSERT_FALSE(loaded->Save(dir_));
  EXPECT_EQ(Read("state.json"), base::json::EncodeIndent(*loaded));
  EXPECT_EQ(Read("state.json").find("legacy"), std::string::npos);
}

TEST_F(StateFileTest, SaveToNoFolderWritesNothing) {
  const std::string cwd = fs::current_path();
  fs::current_path(root_);
  base::Error err = Named("x").Save("");
  fs::current_path(cwd);
  EXPECT_FALSE(err);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(StateFileTest, FailedSaveLosesNothing) {
  ASSERT_FALSE(Named("one").Save(dir_));
  ASSERT_FALSE(Named("two").Save(dir_));
  const std::string bak = Read("state.json.bak");

  // A folder where state.json belongs: it does not decode, so it is not
  // moved, and the final rename fails.
  ASSERT_EQ(::rename(Path("state.json").c_str(), Path("keep").c_str()), 0);
  ASSERT_TRUE(fs::create_directory(Path("state.json")));
  ASSERT_TRUE(fs::create_directory(Path("state.json/inside")));
  base::Error err = Named("three").Save(dir_);
  EXPECT_TRUE(err);
  EXPECT_EQ(Read("state.json.bak"), bak);
  EXPECT_EQ(Names(), (std::set<std::string>{"keep", "state.json", "state.json.bak"}));

  // A file where the folder belongs.
  const std::string file = root_ + "/file";
  ASSERT_FALSE(base::WriteFileAtomic(file, "x"));
  EXPECT_TRUE(Named("x").Save(file + "/state"));
}

TEST_F(StateFileTest, TemporariesAreSweptAndDeleted) {
  // Leftovers of saves killed midway: the old fixed name, one of a process
  // that is gone (the pid is beyond the largest pid_max), and one of a live
  // process other than us (our parent), which stays.
  const std::string gone = "state.json.tmp.4194305.0";
  const std::string live = "state.json.tmp." + std::to_string(::getppid()) + ".3";
  for (const auto& name : {std::string("state.json.tmp"), gone, live}) Write(name, "{");
  Write("other.tmp", "x");
  ASSERT_FALSE(Named("a").Save(dir_));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", live, "other.tmp"}));

  ASSERT_FALSE(Named("b").Save(dir_));
  Write("state.json.tmp", "{");
  ASSERT_FALSE(Delete(dir_));
  EXPECT_EQ(Names(), (std::set<std::string>{"other.tmp"}));

  // Nothing to remove is success, also without the folder or a folder name.
  EXPECT_FALSE(Delete(dir_));
  EXPECT_FALSE(Delete(root_ + "/missing"));
  EXPECT_FALSE(Delete(""));
}

TEST_F(StateFileTest, WriteSyncedTruncatesWithMode0600) {
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  ASSERT_FALSE(writeSynced(Path("f"), "longer content"));
  ASSERT_FALSE(writeSynced(Path("f"), "short"));
  EXPECT_EQ(Read("f"), "short");
  struct stat st;
  ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(writeSynced(Path("no/such/f"), "x"));
}

// Many saves at once, as the daemon's tasks and a login may do: every one
// succeeds, readers always find a whole State, and the last file is one of
// those written.
TEST_F(StateFileTest, ConcurrentSaves) {
  constexpr int kWriters = 4, kSaves = 25;
  ASSERT_FALSE(Named("start").Save(dir_));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; i++) {
        State s = Named(fmt::format("writer-{}-{}", w, i));
        // Sizes differ from writer to writer so that a mix would show.
        s.Peers.resize(w * 3);
        if (s.Save(dir_)) failures++;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto s = LoadState(dir_);
      if (!s) {
        ADD_FAILURE() << s.error();
        return;
      }
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);

  auto last = readState(Path("state.json"));
  ASSERT_TRUE(last.has_value()) << last.error();
  int writer = -1, index = -1;
  ASSERT_EQ(std::sscanf(last->DeviceName.c_str(), "writer-%d-%d", &writer, &index), 2);
  EXPECT_EQ(last->Peers.size(), static_cast<size_t>(writer * 3));
  EXPECT_TRUE(readState(Path("state.json.bak")).has_value());
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "state.json.bak"}));
}

// A process killed at any point of a save leaves a State that loads whole,
// from state.json or state.json.bak.
TEST_F(StateFileTest, SurvivesSIGKILLWhileSaving) {
  constexpr int kKills = 40;
  ASSERT_FALSE(Named("peers-0").Save(dir_));
  for (int round = 0; round < kKills; round++) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 1;; i++) {
        // The peer count is in the name, so a mix of two saves would show.
        int peers = (round + i) % 7;
        State s = Named(fmt::format("peers-{}", peers));
        s.Peers.resize(peers, control::Node{.Name = std::string(200, 'p')});
        char mark = s.Save(dir_) ? 'E' : '.';
        if (::write(progress[1], &mark, 1) != 1 || mark == 'E') ::_exit(1);
      }
    }
    ::close(progress[1]);
    // Let a few saves pass (more from round to round), then kill the child
    // wherever its next one is.
    for (int seen = 0; seen < 1 + round % 5;) {
      char mark;
      ssize_t n = ::read(progress[0], &mark, 1);
      ASSERT_EQ(n, 1) << "saver died";
      ASSERT_EQ(mark, '.') << "save failed in round " << round;
      seen++;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);

    auto s = LoadState(dir_);
    ASSERT_TRUE(s.has_value()) << "round " << round << ": " << s.error();
    int peers = -1;
    ASSERT_EQ(std::sscanf(s->DeviceName.c_str(), "peers-%d", &peers), 1) << s->DeviceName;
    EXPECT_EQ(s->Peers.size(), static_cast<size_t>(peers)) << "round " << round;
    EXPECT_EQ(s->NodeToken, "secret-token");
  }
  // The next save clears what the killed savers left.
  ASSERT_FALSE(Named("after").Save(dir_));
  EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "state.json.bak"}));
}

}  // namespace
}  // namespace zarkel::client

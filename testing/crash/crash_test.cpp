// SIGKILL at random points of state saves, backup runs (into a folder store
// and through the store protocol), restores and prunes. After every kill:
// the state loads, the store checks clean, the next run completes, a
// restore is bit-exact, and no temporary file outlives its clean-up.
//
// ZARKEL_CRASH_ROUNDS sets the rounds per kind (default 3; the first of each
// kind runs unkilled to learn when the work happens), and
// ZARKEL_CRASH_SEED replays a run: the seed is in every failure's message.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/backup/restore.h"
#include "internal/backup/run.h"
#include "internal/backup/store_check.h"
#include "internal/backup/store_client.h"
#include "internal/backup/store_server.h"
#include "internal/backup/testdir_test.h"
#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "internal/base/process.h"
#include "internal/client/state.h"
#include "testing/crash/crash.h"

namespace zarkel::crash {
namespace {

namespace fs = std::filesystem;
using backup::testing::CheckStore;
using backup::testing::TempDir;

constexpr auto kAbandoned = std::chrono::hours(25);

int64_t monoNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<uint64_t>(envLong("ZARKEL_CRASH_SEED", 0));
    if (seed_ == 0) seed_ = std::random_device()();
    rng_.seed(seed_);
    rounds_ = envLong("ZARKEL_CRASH_ROUNDS", 3);
    auto key = backup::NewKey();
    ASSERT_TRUE(key);
    key_ = key->String();
    cipher_.emplace(*key);
    src_ = dir_ / "src";
    store_ = dir_ / "store";
    makeSource();
  }

  // What every failure message carries: the seed replays the run.
  std::string Trace(long round) const {
    return "ZARKEL_CRASH_SEED=" + std::to_string(seed_) + " round " + std::to_string(round);
  }

  std::string Random(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }
  int64_t Uniform(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, std::max(lo, hi))(rng_);
  }

  // A dozen small files in folders, one of several chunks.
  void makeSource() {
    for (int i = 0; i < 12; ++i) {
      dir_.Write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), Random(Uniform(1, 16 << 10)));
    }
    dir_.Write("src/big.bin", Random(2 << 20));
  }

  // Some files rewritten, a part of the large one replaced, one file added.
  void mutateSource(long round) {
    for (int k = 0; k < 3; ++k) {
      int i = static_cast<int>(Uniform(0, 11));
      dir_.Write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), Random(Uniform(1, 16 << 10)));
    }
    auto big = base::ReadFile(src_ + "/big.bin");
    ASSERT_TRUE(big);
    size_t at = static_cast<size_t>(Uniform(0, static_cast<int64_t>(big->size()) - (64 << 10)));
    big->replace(at, 64 << 10, Random(64 << 10));
    dir_.Write("src/big.bin", *big);
    dir_.Write("src/new/r" + std::to_string(round), Random(Uniform(0, 8 << 10)));
  }

  struct Spawned {
    bool killed = false;
    int64_t begin = -1, end = -1;  // first begin and last end, after the spawn
  };

  // Runs the worker; with kill_after, a SIGKILL ends it after that long.
  Spawned Spawn(long times, const std::vector<std::string>& args,
                std::optional<int64_t> kill_after_ns = std::nullopt) {
    base::Command cmd;
    cmd.argv = {std::string(std::getenv("ZARKEL_BINARY_DIR")) + "/testing/crash/crash_worker",
                std::to_string(times)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.combine_output = true;
    auto [ctx, cancel] = base::WithTimeout(
        base::Context(), kill_after_ns ? base::Duration(*kill_after_ns) : std::chrono::minutes(2));
    const int64_t start = monoNow();
    base::ProcessResult r = base::SystemRunner().Run(ctx, cmd);
    Spawned s;
    s.killed = r.signal == SIGKILL;
    EXPECT_TRUE(s.killed || r.exit_code == 0) << args[0] << ": " << r.error << "\n" << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("begin ") && s.begin < 0) s.begin = std::stoll(line.substr(6)) - start;
      if (line.starts_with("end ")) s.end = std::stoll(line.substr(4)) - start;
    }
    return s;
  }

  // The first round lets the worker finish, to learn when its work happens;
  // every other round kills it at a random moment of that window.
  template <typename Before, typename After>
  void Rounds(long calibrate_times, long times, const std::vector<std::string>& args,
              Before before, After after) {
    int64_t lo = 0, hi = 0;
    long killed = 0;
    for (long round = 0; round < rounds_ && !HasFailure(); ++round) {
      SCOPED_TRACE(Trace(round));
      before(round);
      if (HasFailure()) return;
      if (round == 0) {
        Spawned s = Spawn(calibrate_times, args);
        ASSERT_GE(s.begin, 0);
        ASSERT_GE(s.end, s.begin);
        lo = s.begin;
        hi = s.end;
      } else {
        killed += Spawn(times, args, Uniform(lo, hi)).killed;
      }
      after(round);
    }
    RecordProperty("killed", std::to_string(killed));
    std::printf("%s: %ld rounds, %ld killed, window %.1f-%.1f ms, seed %llu\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), rounds_, killed,
                lo / 1e6, hi / 1e6, static_cast<unsigned long long>(seed_));
  }

  // The next run completes and the store checks clean after it.
  void NextRunCompletes(backup::Store& store, const backup::DirStore& dir) {
    base::Context ctx;
    auto before = CheckStore(ctx, store, *cipher_, &dir);
    EXPECT_TRUE(before.Clean()) << before.String();
    backup::RunOptions opts{.Store = &store, .Cipher = &*cipher_, .Roots = {src_},
                            .Device = std::string(kSourceName), .DeviceID = kSourceID};
    auto m = backup::Run(ctx, opts);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->Skips.empty());
    auto after = CheckStore(ctx, store, *cipher_, &dir);
    EXPECT_TRUE(after.Clean()) << after.String();
  }

  // The newest snapshot restores into a fresh folder exactly as the source.
  void RestoresExactly(backup::Store& store, const std::string& dest) {
    auto m = NewestManifest(store, *cipher_);
    ASSERT_TRUE(m) << m.error();
    backup::RestoreResult result;
    backup::RestoreOptions opts{.Store = &store, .Cipher = &*cipher_, .Manifest = &*m,
                                .Paths = {src_}, .Dest = dest};
    ASSERT_FALSE(backup::Restore(base::Context(), opts, result));
    EXPECT_TRUE(result.Errors.empty()) << result.Errors[0].Path << ": " << result.Errors[0].Reason;
    std::string why;
    EXPECT_TRUE(backup::testing::SameTree(src_, dest + "/src", &why)) << why;
  }

  // Leftovers of the killed writes, once abandoned, are what the store's
  // clean-up removes: no chunk temporary stays, nor a listing or reference
  // list without its summary; and nothing a snapshot needs goes with them.
  void LeftoversCleanedUp(backup::DirStore& dir) {
    backup::testing::AgeFiles(dir.Root(), {".tmp", ".full", ".refs"}, kAbandoned);
    backup::Pruned pruned;
    ASSERT_FALSE(dir.PruneKeeping(base::Context(), [](std::string_view) { return true; }, pruned));
    EXPECT_EQ(backup::testing::FilesEndingIn(dir.Root() + "/chunks", {".tmp"}),
              std::vector<std::string>{});
    for (const auto& f : backup::testing::FilesEndingIn(dir.Root() + "/snapshots", {".full", ".refs"})) {
      EXPECT_TRUE(dir.Has(f.substr(0, f.size() - 5))) << f << " outlived its snapshot";
    }
    auto check = CheckStore(base::Context(), dir, *cipher_, &dir);
    EXPECT_TRUE(check.Clean()) << check.String();
  }

  // Rounds of a worker whose command args(url) makes; after each, the next
  // run and a restore go through a store server of this process, at url,
  // over the same folder.
  void StoreProtocolRounds(
      const std::function<std::vector<std::string>(const std::string& url)>& args,
      bool check_leftovers) {
    backup::Server server(store_, AllowAll);
    base::HTTPServer http(server.Handler());
    auto ln = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    ASSERT_FALSE(http.Start(std::move(*ln)));
    const std::string url = "http://" + http.Addr();
    backup::HTTPStore remote(url, kSourceID);
    Rounds(
        1, 0, args(url), [&](long round) { mutateSource(round); },
        [&](long round) {
          auto dir = backup::OpenLocal(store_, kSourceID, kSourceName, false);
          ASSERT_TRUE(dir) << dir.error();
          NextRunCompletes(remote, *dir);
          RestoresExactly(remote, dir_ / ("out" + std::to_string(round)));
          fs::remove_all(dir_ / ("out" + std::to_string(round)));
          if (check_leftovers) LeftoversCleanedUp(*dir);
        });
    http.Shutdown(base::Duration::zero());
  }

  void FreshDir(const std::string& path) {
    fs::remove_all(path);
    fs::create_directories(path);
  }

  TempDir dir_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  long rounds_ = 0;
  std::string key_;
  std::optional<backup::Cipher> cipher_;
  std::string src_, store_;
};

TEST_F(CrashTest, StateSaves) {
  const std::string state = dir_ / "state";
  ASSERT_FALSE(SampleState(0).Save(state));
  Rounds(
      10, 0, {"state", state}, [](long) {},
      [&](long) {
        auto st = client::LoadState(state);
        ASSERT_TRUE(st) << st.error();
        // Whole, and one the worker wrote.
        client::State want = SampleState(st->NodeID);
        want.PollSeconds = st->NodeID;
        EXPECT_EQ(*st, want);
        // The next save works, and no save's temporary is left behind: not
        // even when it finds state.json holding its content already.
        ASSERT_FALSE(st->Save(state));
        std::vector<std::string> tmps;
        for (const auto& e : fs::directory_iterator(state)) {
          std::string name = e.path().filename().string();
          if (name.starts_with(client::kStateTmpPrefix)) tmps.push_back(name);
        }
        EXPECT_EQ(tmps, std::vector<std::string>{});
        auto again = client::LoadState(state);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *st);
      });
}

TEST_F(CrashTest, BackupIntoAFolderStore) {
  backup::DirStore store(store_);
  Rounds(
      1, 0, {"backup", store_, key_, src_}, [&](long round) { mutateSource(round); },
      [&](long round) {
        NextRunCompletes(store, store);
        RestoresExactly(store, dir_ / ("out" + std::to_string(round)));
        fs::remove_all(dir_ / ("out" + std::to_string(round)));
        LeftoversCleanedUp(store);
      });
}

// The worker is both the store server and its client: the kill takes the
// store's side down in the middle of requests. The next run goes through a
// store server of this process over the same folder.
TEST_F(CrashTest, BackupThroughTheStoreProtocolServerKilled) {
  StoreProtocolRounds([&](const std::string&) {
    return std::vector<std::string>{"serve-backup", store_, key_, src_};
  }, true);
}

// The worker is the client of this process's store server: the server sees
// its uploads cut off at random points and keeps serving.
TEST_F(CrashTest, BackupThroughTheStoreProtocolClientKilled) {
  StoreProtocolRounds([&](const std::string& url) {
    return std::vector<std::string>{"http-backup", url, key_, src_};
  }, false);
}

TEST_F(CrashTest, Restores) {
  backup::DirStore store(store_);
  const std::string dest = dir_ / "restored";
  Rounds(
      1, 0, {"restore", store_, key_, src_, dest},
      [&](long round) {
        // A new snapshot each round, so the restore replaces what the last
        // one put there.
        mutateSource(round);
        NextRunCompletes(store, store);
      },
      [&](long) {
        // The restore again over what the killed one left: bit-exact, and
        // no temporary file of it stays in the folder.
        RestoresExactly(store, dest);
        EXPECT_EQ(backup::testing::FilesEndingIn(dest, {std::string(backup::kRestoreSuffix)}),
                  std::vector<std::string>{});
      });
}

TEST_F(CrashTest, Prunes) {
  backup::DirStore store(store_);
  Rounds(
      1, 1, {"prune", store_, key_},
      [&](long round) {
        // Two snapshots more each round; the prune keeps only the newest,
        // and the chunks of the replaced parts of big.bin go.
        for (int i = 0; i < 2; ++i) {
          mutateSource(round * 2 + i);
          NextRunCompletes(store, store);
        }
      },
      [&](long round) {
        auto check = CheckStore(base::Context(), store, *cipher_, &store);
        EXPECT_TRUE(check.Clean()) << check.String();
        auto done = backup::Housekeep(base::Context(), store, *cipher_, base::Time::Now(),
                                      KeepNewest());
        ASSERT_TRUE(done) << done.error();
        auto list = store.Snapshots(base::Context());
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 1u);
        RestoresExactly(store, dir_ / ("out" + std::to_string(round)));
        fs::remove_all(dir_ / ("out" + std::to_string(round)));
        LeftoversCleanedUp(store);
      });
}

}  // namespace
}  // namespace zarkel::crash

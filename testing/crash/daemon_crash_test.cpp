// The service killed with SIGKILL in the middle of a backup run into a
// local folder: the state still loads, the store checks clean, and the
// service started again completes the next run, which restores bit-exact.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "cmd/zarkel/child_process_test.h"
#include "internal/backup/restore.h"
#include "internal/backup/store_check.h"
#include "internal/backup/store_server.h"
#include "internal/backup/testdir_test.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/net.h"
#include "internal/client/local.h"
#include "internal/client/state.h"
#include "testing/crash/crash.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace zarkel::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ChildProcess;

constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kPassword = "s3cret";

std::string closedAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// Waits (polling the service) until pred holds for its backup view.
template <typename Pred>
bool WaitView(const client::Local& l, Pred pred, base::Duration timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until;) {
    if (auto v = l.Backup(); v && pred(*v)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Bytes in the files under dir.
uintmax_t StoredBytes(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  // A file renamed or removed meanwhile is left out.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const uintmax_t size = it->file_size(stat_ec);
    if (!stat_ec) total += size;
  }
  return total;
}

TEST(DaemonCrash, KilledDuringABackupRunTheNextRunCompletes) {
  // Never a public STUN, echo or virus definitions service.
  ::setenv("ZARKEL_STUN_SERVERS", "", 1);
  ::setenv("ZARKEL_IP_ECHO", "", 1);
  ::setenv("ZARKEL_AV_MIRROR", "", 1);
  ::unsetenv("ZARKEL_SERVER");
  backup::testing::TempDir dir;
  testing::FakeControl control;
  control.AddAccount(std::string(kEmail), std::string(kPassword));
  ASSERT_FALSE(control.Start());
  const std::string state = dir / "state", src = dir / "src", drive = dir / "drive";
  fs::create_directories(drive);
  // Enough data that the run is still copying when the kill comes (a run
  // stores some 100 MB a second and more).
  std::mt19937_64 rng(21);
  for (int i = 0; i < 96; ++i) {
    std::string data(2 << 20, '\0');
    for (size_t at = 0; at < data.size(); at += 8) {
      const uint64_t word = rng();
      std::memcpy(data.data() + at, &word, 8);
    }
    dir.Write("src/part" + std::to_string(i / 16) + "/f" + std::to_string(i), data);
  }
  const std::string api = closedAddr();
  auto start = [&] {
    auto d = std::make_unique<ChildProcess>(std::vector<std::string>{
        std::string(std::getenv("ZARKEL_BINARY_DIR")) + "/cmd/zarkel/zarkel", "daemon",
        "--userspace", "--state-dir", state, "--local-api", api});
    EXPECT_TRUE(d->Started());
    return d;
  };
  client::Local l = client::NewLocal(api);

  auto d = start();
  ASSERT_TRUE(d->WaitOutput("idle: no identity yet", 20s)) << d->Output();
  auto in = l.Login(control.URL(), kEmail, kPassword, "crashy");
  ASSERT_TRUE(in) << in.error();
  base::HTTPClient http(base::HTTPClientOptions{.timeout = 30s});
  std::string body =
      fmt::format(R"({{"enabled":true,"local":"{}","folders":["{}"],"every":"1h"}})", drive, src);
  auto set = http.Do(base::Context(), {.method = "POST",
                                       .url = "http://" + api + "/backup/settings",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = body});
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->status, 200) << set->body;

  // The run has stored part of the data: kill the service. (Its progress
  // is reported every 250 ms, about as long as the whole copy takes, so
  // the store itself tells.)
  ASSERT_TRUE(WaitView(
      l,
      [&](const client::BackupView& v) {
        return v.Running && v.Running->Progress.Phase == "copying" &&
               StoredBytes(drive) > (8u << 20);
      },
      60s))
      << d->Output();
  d->Signal(SIGKILL);
  ASSERT_EQ(d->Wait(20s), 128 + SIGKILL);
  ASSERT_FALSE(l.Backup()) << "the service still answers";

  auto st = client::LoadState(state);
  ASSERT_TRUE(st) << st.error();
  auto key = backup::ParseKey(st->Backup.Key);
  ASSERT_TRUE(key) << key.error();
  backup::Cipher cipher(*key);
  auto store = backup::OpenLocal(drive, st->NodeID, st->DeviceName, false);
  ASSERT_TRUE(store) << store.error();
  auto check = backup::testing::CheckStore(base::Context(), *store, cipher, &*store);
  EXPECT_TRUE(check.Clean()) << check.String();
  EXPECT_EQ(check.Snapshots, 0) << "the run finished before the kill";

  // Started again, the service completes the next run (asked for at once
  // rather than at the scheduler's first tick).
  d = start();
  ASSERT_TRUE(WaitView(
      l, [](const client::BackupView&) { return true; }, 20s))
      << d->Output();
  ASSERT_FALSE(l.BackupNow());
  ASSERT_TRUE(WaitView(
      l, [](const client::BackupView& v) { return v.Last && v.Last->OK && !v.Running; }, 120s))
      << d->Output();
  check = backup::testing::CheckStore(base::Context(), *store, cipher, &*store);
  EXPECT_TRUE(check.Clean()) << check.String();
  EXPECT_EQ(check.Snapshots, 1);

  auto m = NewestManifest(*store, cipher);
  ASSERT_TRUE(m) << m.error();
  backup::RestoreResult result;
  backup::RestoreOptions opts{
      .Store = &*store, .Cipher = &cipher, .Manifest = &*m, .Paths = {src}, .Dest = dir / "out"};
  ASSERT_FALSE(backup::Restore(base::Context(), opts, result));
  EXPECT_TRUE(result.Errors.empty());
  std::string why;
  EXPECT_TRUE(backup::testing::SameTree(src, dir / "out/src", &why)) << why;

  d->Signal(SIGTERM);
  d->Wait(20s);
  control.Stop();
}

}  // namespace
}  // namespace zarkel::crash

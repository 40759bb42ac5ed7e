// The store service under load: twenty devices backing up at once beside
// twenty connections that stall (silent, in the middle of a request header,
// in the middle of a chunk or a manifest). Every upload completes and
// checks clean, every stalled request is cut off by the server's own time
// limits with an answer or a close, and the service's threads and
// descriptors stay bounded and come back down.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/backup/run.h"
#include "internal/backup/store_check.h"
#include "internal/backup/store_client.h"
#include "internal/backup/store_test_util.h"
#include "internal/base/files.h"
#include "internal/base/net.h"
#include "testing/process_counts.h"

namespace zarkel::backup {
namespace {

using Counts = zarkel::testing::ProcessCounts;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUploads = 20;
constexpr int kStalled = 20;
constexpr size_t kMaxConnections = 64;

std::string Random(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A connection that sends part of something and then nothing more; it
// waits for the server to end it and says what came back first.
class Staller {
 public:
  Staller(const std::string& addr, int device, std::string partial) {
    // From the device's own address, as the store tells devices apart.
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{.sin_family = AF_INET};
    ::inet_pton(AF_INET, ("127.0.0." + std::to_string(device)).c_str(), &from.sin_addr);
    auto hp = base::SplitHostPort(addr);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(hp->second)};
    ::inet_pton(AF_INET, hp->first.c_str(), &to.sin_addr);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::send(fd_.Get(), partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
  }
  // The server's first bytes (a status line, or nothing for a close).
  // SO_RCVTIMEO keeps a server that never ends it from hanging the test.
  std::string Ending() {
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n == 0) return got;
      if (n < 0) return got + "<" + std::string(std::strerror(errno)) + ">";
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  base::UniqueFD fd_;
};

TEST(StoreLoad, UploadsBesideStalledConnections) {
  testing::TempDir root, sources;
  base::FakeClock clock;
  Server server(root.path(), testing::LoopbackDevice, clock);
  // The limits short, so the stalled requests end within the test.
  base::HTTPServer http(server.Handler(),
                        base::HTTPServerOptions{.header_timeout = 1s,
                                                .body_read_timeout = 1s,
                                                .write_timeout = 1s,
                                                .max_connections = kMaxConnections});
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  ASSERT_FALSE(http.Start(std::move(*ln)));
  const std::string addr = http.Addr();

  auto key = NewKey();
  ASSERT_TRUE(key);
  Cipher cipher(*key);
  std::mt19937_64 rng(29);
  for (int d = 1; d <= kUploads + 1; ++d) {
    for (int f = 0; f < 6; ++f) {
      std::string path = sources / (std::to_string(d) + "/f" + std::to_string(f));
      fs::create_directories(fs::path(path).parent_path());
      auto data = Random(rng, f == 0 ? (1 << 20) + 4096 : 2048 + f * 1000);
      ASSERT_FALSE(base::WriteFileAtomic(path, data, 0644, false));
    }
  }

  // One upload first, so that what the libraries set up once and keep is
  // counted in the service's starting figures.
  {
    base::HTTPClient client(base::HTTPClientOptions{.timeout = 60s, .local_address = "127.0.0.30"});
    HTTPStore warm("http://" + addr, 30, &client);
    RunOptions opts{.Store = &warm, .Cipher = &cipher, .Roots = {sources / std::to_string(kUploads + 1)},
                    .Device = "dev 30", .DeviceID = 30, .Workers = 2};
    ASSERT_TRUE(backup::Run(base::Context(), opts));
  }
  const Counts before;

  // Stalled: silent; half a header; a chunk, a reference list and a
  // manifest each cut off in their body. Devices 40 and up own them.
  const std::string chunk_id(64, 'c');
  std::vector<std::string> partial = {
      "",
      "GET /sources HTTP/1.1\r\nHost: store\r\n",
      "PUT /b/41/chunks/" + chunk_id + " HTTP/1.1\r\nHost: store\r\nContent-Length: 5000\r\n\r\n" +
          std::string(100, 'x'),
      "PUT /b/42/refs/1765000000000000000-0000000a HTTP/1.1\r\nHost: store\r\n"
      "Content-Length: 6400\r\n\r\n" + std::string(64, 'r'),
      "PUT /b/43/snapshots/1765000000000000000-0000000a HTTP/1.1\r\nHost: store\r\n"
      "X-ZKL-Meta: bWV0YQ==\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'm'),
  };
  std::vector<std::unique_ptr<Staller>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Staller>(addr, 40 + i % 5, partial[i % partial.size()]));
  }

  // Twenty devices back up at once, each into its own part of the store.
  zarkel::testing::PeakCounts sampler;
  std::vector<base::Result<Manifest>> made(kUploads + 1, std::unexpected(ErrNotFound));
  std::vector<std::unique_ptr<base::HTTPClient>> clients;
  std::vector<std::unique_ptr<HTTPStore>> stores;
  for (int d = 1; d <= kUploads; ++d) {
    clients.push_back(std::make_unique<base::HTTPClient>(base::HTTPClientOptions{
        .timeout = 60s, .local_address = "127.0.0." + std::to_string(d)}));
    stores.push_back(std::make_unique<HTTPStore>("http://" + addr, d, clients.back().get()));
  }
  {
    std::vector<std::jthread> uploads;
    for (int d = 1; d <= kUploads; ++d) {
      uploads.emplace_back([&, d] {
        RunOptions opts{.Store = stores[d - 1].get(),
                        .Cipher = &cipher,
                        .Roots = {sources / std::to_string(d)},
                        .Device = "dev " + std::to_string(d),
                        .DeviceID = static_cast<uint32_t>(d),
                        .Workers = 2};
        made[d] = backup::Run(base::Context(), opts);
      });
    }
  }

  // Each stalled request ends by the server's hand: an error status or a
  // close, never a success, and nothing of it stored.
  for (size_t i = 0; i < stalled.size(); ++i) {
    std::string ending = stalled[i]->Ending();
    EXPECT_TRUE(ending.empty() || ending.starts_with("HTTP/1.1 4") || ending.starts_with("HTTP/1.1 5"))
        << "stalled connection " << i << ": " << ending;
  }
  const Counts peak = sampler.Stop();
  stalled.clear();

  for (int d = 1; d <= kUploads; ++d) {
    ASSERT_TRUE(made[d]) << "device " << d << ": " << made[d].error();
    EXPECT_EQ(made[d]->Files, 6) << "device " << d;
    auto dir = OpenLocal(root.path(), d, "dev " + std::to_string(d), false);
    ASSERT_TRUE(dir) << dir.error();
    auto check = testing::CheckStore(base::Context(), *stores[d - 1], cipher, &*dir);
    EXPECT_TRUE(check.Clean()) << "device " << d << ": " << check.String();
    EXPECT_EQ(check.Snapshots, 1) << "device " << d;
  }
  for (int d = 41; d <= 43; ++d) {
    auto dir = OpenLocal(root.path(), d, "dev " + std::to_string(d), false);
    if (!dir) continue;
    EXPECT_FALSE(fs::exists(dir->ChunkPath(chunk_id)));
    EXPECT_EQ(testing::FilesEndingIn(dir->Root(), {".tmp", ".refs", ".full", ".meta"}),
              std::vector<std::string>{})
        << "device " << d;
  }

  // Bounded: a connection costs the server at most two threads (one that
  // serves it, one watching a client whose prune runs) and four
  // descriptors (its socket, a file being written, a watch pipe), up to its
  // cap; the test's own uploads (a run's workers and walk, its client's
  // connections) and stalled sockets come on top.
  const size_t own_threads = kUploads * 4 + 4;
  const size_t own_fds = kUploads * 8 + kStalled + 16;
  EXPECT_LE(peak.threads, before.threads + own_threads + 2 * kMaxConnections);
  EXPECT_LE(peak.fds, before.fds + own_fds + 4 * kMaxConnections);

  // And they come back down once the clients are gone.
  clients.clear();
  stores.clear();
  http.Shutdown(1s);
  Counts after;
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
}

}  // namespace
}  // namespace zarkel::backup

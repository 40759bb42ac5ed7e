// Drives one backup run into a local folder store exactly as the service
// does: the store of one source under STORE, opened in the store server's
// layout (OpenLocal), with the service's defaults; the newest snapshot of
// the store is the parent of the next run.
//
//   zarkel-backup-bench STORE KEYFILE ROOT...
//
// KEYFILE holds the key as 64 hex characters; it is made when missing.
// Prints one line: files, bytes, new bytes, skips, seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/run.h"
#include "internal/backup/store_server.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

using namespace zarkel;

namespace {

base::Result<backup::Key> loadKey(const std::string& path) {
  if (auto text = base::ReadFile(path)) return backup::ParseKey(base::TrimSpace(*text));
  auto key = backup::NewKey();
  if (!key) return key;
  if (auto err = base::WriteFileAtomic(path, key->String() + "\n")) return std::unexpected(err);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s STORE KEYFILE ROOT...\n", argv[0]);
    return 2;
  }
  auto key = loadKey(argv[2]);
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().Message().c_str());
    return 1;
  }
  backup::Cipher cipher(*key);
  auto opened = backup::OpenLocal(argv[1], 1, "bench", true);
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().Message().c_str());
    return 1;
  }
  backup::DirStore& store = *opened;
  base::Context ctx;

  auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const bool phases = std::getenv("ZARKEL_BENCH_PHASES") != nullptr;
  std::optional<backup::Manifest> parent;
  auto list = store.Snapshots(ctx);
  if (!list) {
    std::fprintf(stderr, "list: %s\n", list.error().Message().c_str());
    return 1;
  }
  if (!list->empty()) {
    const auto& last = list->back();
    auto blob = store.GetSnapshot(ctx, last.Name);
    auto m = blob ? backup::OpenManifest(cipher, last.Name, *blob)
                  : base::Result<backup::Manifest>(std::unexpected(blob.error()));
    if (!m) {
      std::fprintf(stderr, "parent: %s\n", m.error().Message().c_str());
      return 1;
    }
    parent = std::move(*m);
  }

  backup::RunOptions opts;
  opts.Store = &store;
  opts.Cipher = &cipher;
  for (int i = 3; i < argc; ++i) opts.Roots.emplace_back(argv[i]);
  opts.Parent = parent ? &*parent : nullptr;
  opts.Device = "bench";
  // ZARKEL_BENCH_WORKERS tries other pool sizes; the service uses the default.
  if (const char* w = std::getenv("ZARKEL_BENCH_WORKERS")) opts.Workers = std::atoi(w);
  // ZARKEL_BENCH_PHASES=1 prints when each phase starts.
  std::string phase;
  if (phases) {
    std::fprintf(stderr, "%8.3f s parent loaded\n", since());
    opts.OnProgress = [&](const backup::Progress& p) {
      if (p.Phase == phase) return;
      phase = p.Phase;
      std::fprintf(stderr, "%8.3f s %s\n", since(), phase.c_str());
    };
  }
  auto m = backup::Run(ctx, opts);
  if (!m) {
    std::fprintf(stderr, "backup: %s\n", m.error().Message().c_str());
    return 1;
  }
  if (phases) std::fprintf(stderr, "%8.3f s stored\n", since());
  std::printf("files %lld bytes %lld new %lld skipped %lld seconds %.3f\n",
              static_cast<long long>(m->Files), static_cast<long long>(m->Bytes),
              static_cast<long long>(m->NewBytes), static_cast<long long>(m->Skipped),
              std::chrono::duration<double>(m->Duration).count());
  return 0;
}

#include "internal/backup/chunk_batch.h"
#include "internal/backup/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "internal/base/files.h"

namespace zarkel::backup {

std::shared_ptr<ChunkBatch> ChunkBatch::For(const std::string& root) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<ChunkBatch>> batches;
  std::lock_guard lock(mu);
  auto& b = batches[root];
  if (!b) b = std::make_shared<ChunkBatch>(root);
  return b;
}

bool ChunkBatch::Add(const std::string& final_path, const std::string& tmp_path) {
  std::lock_guard lock(mu_);
  return waiting_.emplace(final_path, tmp_path).second;
}

std::optional<std::string> ChunkBatch::Waiting(const std::string& final_path) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(final_path);
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

size_t ChunkBatch::Size() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void ChunkBatch::Settle() { std::lock_guard lock(flush_mu_); }

base::Error ChunkBatch::Flush() {
  std::lock_guard flush(flush_mu_);
  return flushLocked();
}

base::Error ChunkBatch::FlushIfFull() {
  if (Size() < kFlushEvery) return {};
  std::unique_lock flush(flush_mu_, std::try_to_lock);
  // Another thread is flushing: this one goes on writing chunks.
  if (!flush.owns_lock()) return {};
  return flushLocked();
}

base::Error ChunkBatch::flushLocked() {
  std::unordered_map<std::string, std::string> batch;
  {
    std::lock_guard lock(mu_);
    batch = waiting_;
  }
  if (batch.empty()) return {};
  std::vector<std::string> tmps;
  tmps.reserve(batch.size());
  for (const auto& [final_path, tmp] : batch) tmps.push_back(tmp);
  if (auto err = SyncFiles(root_, tmps)) return err;
  std::set<std::string> dirs;
  base::Error first;
  for (const auto& [final_path, tmp] : batch) {
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      int code = errno;
      struct stat st;
      // A temporary file that is gone (removed by hand, or by a prune
      // after a day) is forgotten: the chunk counts as missing again and
      // the next run sends it anew. This flush fails all the same, so the
      // snapshot that may name the chunk is not stored. Any other failure
      // keeps it waiting for the next flush.
      if (::lstat(tmp.c_str(), &st) == 0 || errno != ENOENT) {
        if (!first) first = base::Errno("rename", final_path, code);
        continue;
      }
      if (!first) first = base::Errorf("backup store: chunk {} was lost before it was stored", final_path);
    } else {
      dirs.insert(base::Dir(final_path));
    }
    std::lock_guard lock(mu_);
    waiting_.erase(final_path);
  }
  // The names themselves: the chunk folders, their parent and the root.
  dirs.insert(root_ + "/chunks");
  dirs.insert(root_);
  if (auto err = SyncNames(root_, {dirs.begin(), dirs.end()}); err && !first) first = err;
  return first;
}

}  // namespace zarkel::backup

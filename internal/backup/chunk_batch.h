// Chunk files on their way into a folder store.
//
// A chunk file may appear under its name only once its bytes are on disk:
// a store takes a present chunk for a complete one and never sends it again.
// Flushing each file on its own costs a journal commit per chunk, which
// dominates a first backup of many small files. So a chunk is written under
// a unique temporary name and recorded here; a flush makes every recorded
// file durable at once (one file-system sync on Linux), then renames them
// into place and makes the names durable (a second sync). A crash before
// the flush leaves only ".tmp" files, which Prune removes once stale; the
// chunks are sent again by the next run.
//
// The record is per store folder and shared by the whole process, so every
// DirStore value of one folder sees the same chunks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"

namespace zarkel::backup {

class ChunkBatch {
 public:
  // Flushes on its own once this many chunks wait.
  static constexpr size_t kFlushEvery = 4096;

  // The batch of the store folder root.
  static std::shared_ptr<ChunkBatch> For(const std::string& root);

  // Records tmp as the content of final. Returns false (and the caller
  // removes tmp) when final is already waiting.
  bool Add(const std::string& final_path, const std::string& tmp_path);
  // The temporary file waiting to become final_path, if any.
  std::optional<std::string> Waiting(const std::string& final_path);
  size_t Size();

  // Makes every waiting chunk durable and gives it its name. On failure the
  // chunks stay waiting (their files untouched) and the error is returned.
  base::Error Flush();
  // Flushes when kFlushEvery chunks wait, unless another thread is flushing
  // already: the writers of a run do not queue up behind one flush.
  base::Error FlushIfFull();

  // Waits for a flush in progress (a chunk between its two names).
  void Settle();

  explicit ChunkBatch(std::string root) : root_(std::move(root)) {}

 private:
  base::Error flushLocked();  // under flush_mu_

  const std::string root_;
  std::mutex mu_;                                         // guards waiting_
  std::mutex flush_mu_;                                   // one flush at a time
  std::unordered_map<std::string, std::string> waiting_;  // final -> tmp
};

}  // namespace zarkel::backup

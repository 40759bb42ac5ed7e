// The upload pool of one run.
//
// The run's reading threads read and cut files and queue private copies of
// the chunks; the workers take them a batch at a time, name them (HMAC),
// skip those already handled in this run, ask the store in one request
// which of the rest it lacks, and seal and send only those.
// Naming in the workers overlaps the reading of the next chunk with the
// hashing of the last. The queue holds at most kBatch chunks per worker,
// and the chunks queued or in the workers' hands, until each is sent or
// known to the store, hold at most kHeldBytes (always at least one chunk;
// a worker gives sent chunks' room back a few hundred KiB at a time);
// a worker is woken once a batch's worth waits (or the queue closes). So
// the copies in the workers' hands count too, and more workers do not mean
// more of them. A worker frees each chunk's copy once it is sealed or known
// to the store, and its sealed blob once a large one is sent. Copies are
// not recycled: a recycled buffer keeps the size of the largest chunk it
// ever held, which cost more memory than the allocations it saved.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zarkel::backup {

class Uploader {
 public:
  // The chunk ids of one file, filled in by the workers; complete once
  // wait() has returned without error.
  using IDs = std::deque<std::string>;

  // A batch: the chunks one worker names and asks the store about at once.
  static constexpr size_t kBatch = 64;
  static constexpr size_t kBatchBytes = 4 << 20;
  // The bytes of the chunks queued or being handled at once.
  static constexpr size_t kHeldBytes = 6 * kBatchBytes;
  // Workers beyond the first kAnyWorkers take chunks of at most kSmallChunk
  // only: they keep many small chunks in flight to a store across the
  // network, while the large ones, whose sealed blobs each thread's heap
  // would keep, stay with a few.
  static constexpr size_t kAnyWorkers = 6;
  static constexpr size_t kSmallChunk = 256 << 10;

  struct FileResult {
    std::shared_ptr<IDs> ids;
    int64_t size = 0;   // bytes read
    int64_t mtime = 0;  // Unix ns, from the status taken at opening
    uint8_t look = 0;
  };

  // Starts n workers (6 when n <= 0) under a child of ctx.
  Uploader(const base::Context& ctx, Store& store, const Cipher& c, int n);
  // Stops (if wait or stop did not run) and joins.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Reads the open file fd (status st) through buffer (the calling
  // thread's own, at least 2 * kChunkBufferSize bytes) and queues its
  // chunks; on_bytes gets each chunk's length. A read failure or the pool's
  // end (cancellation, upload error) is returned. Several threads may read
  // files at once, each with a buffer of its own.
  base::Result<FileResult> file(int fd, const struct stat& st, std::span<char> buffer,
                                const std::function<void(size_t)>& on_bytes);

  // Closes the queue, waits for the workers, returns the first error.
  base::Error wait();
  // Abandons the queue and joins the workers.
  void stop();
  base::Error err();
  void setErr(const base::Error& err);
  int64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    std::string data;
    std::shared_ptr<IDs> owner;  // keeps slot alive if the file is given up
    std::string* slot;           // where the id goes; push_back keeps it valid
  };

  void worker(bool small_only);
  bool smallFirst() const;  // under mu_: the queue's head is a small chunk
  void wakeWorkers();       // under mu_: after the queue changed
  void uploadBatch(std::vector<Job>& batch, std::string& blob);
  bool batchWaits() const;  // under mu_
  void release(size_t bytes);
  void finish(bool drain);

  Store& store_;
  const Cipher& c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelHook wake_hook_;

  std::mutex mu_;
  std::condition_variable room_;  // a free slot, or the end
  std::condition_variable work_;        // a job, or the end
  std::condition_variable small_work_;  // a small job at the head, or the end
  std::deque<Job> jobs_;
  size_t queued_bytes_ = 0;  // of jobs_
  size_t held_bytes_ = 0;    // of the chunks queued or handled, not yet sent or known
  size_t capacity_;          // workers
  bool closed_ = false;
  bool ended_ = false;  // ctx_ ended (set by its hook, under mu_)
  std::unordered_set<std::string> seen_;
  base::Error first_err_;

  std::atomic<int64_t> sent_{0};
  std::vector<std::thread> workers_;
  bool joined_ = false;
};

}  // namespace zarkel::backup

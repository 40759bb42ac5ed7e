#include "internal/backup/uploader.h"
#include "internal/backup/platform.h"

#include <fcntl.h>

#include "internal/backup/chunker.h"
#include "internal/backup/detector.h"

namespace zarkel::backup {
namespace {

// The largest sealed blob a worker keeps its buffer for: room for the blob
// of any small chunk (its frame and tag, or zstd's bound), so the workers
// that take small chunks only never drop theirs.
constexpr size_t kKeptBlob = Uploader::kSmallChunk + (Uploader::kSmallChunk >> 4);

// What a worker lets its sent chunks hold before giving the room back.
constexpr size_t kReleaseBytes = 256 << 10;

}  // namespace

Uploader::Uploader(const base::Context& ctx, Store& store, const Cipher& c, int n)
    : store_(store), c_(c), capacity_(n > 0 ? n : 6) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  wake_hook_ = ctx_.OnCancel([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    room_.notify_all();
    work_.notify_all();
    small_work_.notify_all();
  });
  for (size_t i = 0; i < capacity_; ++i) {
    workers_.emplace_back([this, small_only = i >= kAnyWorkers] { worker(small_only); });
  }
}

Uploader::~Uploader() {
  stop();
  wake_hook_.Release();
}

bool Uploader::batchWaits() const {
  return jobs_.size() >= kBatch || queued_bytes_ >= kBatchBytes;
}

bool Uploader::smallFirst() const {
  return !jobs_.empty() && jobs_.front().data.size() <= kSmallChunk;
}

void Uploader::wakeWorkers() {
  if (batchWaits() || (closed_ && !jobs_.empty())) {
    work_.notify_one();
    if (smallFirst()) small_work_.notify_one();
  }
  if (closed_ && jobs_.empty()) small_work_.notify_all();
}

// A worker that takes small chunks only leaves a large one at the head of
// the queue to the others, and ends once the queue is closed and empty (or
// the pool ends: the others drop what is left).
void Uploader::worker(bool small_only) {
  std::string blob;  // reused for every chunk this worker seals
  std::vector<Job> batch;
  for (;;) {
    batch.clear();
    bool drop;
    {
      std::unique_lock lock(mu_);
      if (small_only) {
        small_work_.wait(lock, [&] {
          return ended_ || (closed_ && jobs_.empty()) ||
                 ((batchWaits() || closed_) && smallFirst());
        });
        if (ended_ || jobs_.empty()) return;
      } else {
        work_.wait(lock, [&] { return batchWaits() || closed_ || ended_; });
        if (jobs_.empty()) {
          if (closed_ || ended_) return;
          continue;
        }
      }
      size_t bytes = 0;
      while (!jobs_.empty() && batch.size() < kBatch &&
             (!small_only || smallFirst()) &&
             (batch.empty() || bytes + jobs_.front().data.size() <= kBatchBytes)) {
        bytes += jobs_.front().data.size();
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      queued_bytes_ -= bytes;
      drop = ended_;
      if (drop) held_bytes_ -= bytes;
      // The queue is shorter now.
      room_.notify_all();
      wakeWorkers();
    }
    if (!drop) uploadBatch(batch, blob);
  }
}

void Uploader::release(size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  held_bytes_ -= bytes;
  room_.notify_all();
}

// A chunk's copy is freed as soon as it is no longer needed (named and
// known, or sealed), so a worker holds little more than the blob it sends;
// its bytes stay counted as held until it is sent or known.
void Uploader::uploadBatch(std::vector<Job>& batch, std::string& blob) {
  size_t held = 0;
  for (auto& job : batch) {
    held += job.data.size();
    *job.slot = c_.ID(job.data);
  }
  // Whatever ends the batch gives back what it still holds.
  struct Held {
    Uploader* up;
    size_t& bytes;
    ~Held() { up->release(bytes); }
  } give_back{this, held};
  auto drop = [&](Job& job) {
    held -= job.data.size();
    std::string().swap(job.data);
  };

  // The chunks not handled before in this run, each id once.
  std::vector<Job*> fresh;
  std::vector<std::string> ask;
  {
    std::lock_guard lock(mu_);
    for (auto& job : batch) {
      if (seen_.insert(*job.slot).second) {
        fresh.push_back(&job);
        ask.push_back(*job.slot);
      } else {
        drop(job);
      }
    }
  }
  if (ask.empty()) return;
  auto missing = store_.Missing(ctx_, ask);
  if (!missing) {
    setErr(missing.error());
    return;
  }
  std::unordered_set<std::string_view> lacks(missing->begin(), missing->end());
  const size_t asked = held;
  for (Job* job : fresh) {
    if (!lacks.contains(*job->slot)) drop(*job);
  }
  release(asked - held);
  size_t unreleased = 0;  // of sent chunks, still counted in held
  for (Job* job : fresh) {
    if (!lacks.contains(*job->slot)) continue;
    if (ctx_.Done()) return;
    const size_t size = job->data.size();
    c_.SealTo(blob, job->data, *job->slot);
    std::string().swap(job->data);
    base::Error err = store_.PutChunk(ctx_, *job->slot, blob);
    // A large blob is not kept for the next chunk: with many workers the
    // idle ones would hold one each.
    if (blob.capacity() > kKeptBlob) std::string().swap(blob);
    if (err) {
      setErr(err);
      return;
    }
    // Sent chunks give their room back in bunches of kReleaseBytes (and
    // the rest with the batch): one lock of the pool per small chunk kept
    // the readers and all workers queueing for it.
    unreleased += size;
    if (unreleased >= kReleaseBytes) {
      held -= unreleased;
      release(unreleased);
      unreleased = 0;
    }
    sent_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  }
}

base::Result<Uploader::FileResult> Uploader::file(int fd, const struct stat& st,
                                                  std::span<char> buffer,
                                                  const std::function<void(size_t)>& on_bytes) {
  if (static_cast<size_t>(st.st_size) > kChunkBufferSize)
    AdviseSequential(fd);
  FdReader reader(fd);
  Chunker chunker(reader, buffer);
  FileResult res;
  res.ids = std::make_shared<IDs>();
  res.mtime = ModTimeNs(st);
  bool first = true;
  for (;;) {
    auto chunk = chunker.Next();
    if (!chunk) {
      if (base::Is(chunk.error(), ErrEndOfInput)) break;
      return std::unexpected(chunk.error());
    }
    if (first) {
      res.look = lookOf(chunk->substr(0, kLookSample));
      first = false;
    }
    std::string buf(chunk->data(), chunk->size());
    res.ids->emplace_back();
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return held_bytes_ == 0 ||
               (jobs_.size() < kBatch * capacity_ && held_bytes_ + buf.size() <= kHeldBytes) ||
               ended_;
      });
      if (ended_) {
        lock.unlock();
        return std::unexpected(ctx_.Err());
      }
      queued_bytes_ += buf.size();
      held_bytes_ += buf.size();
      jobs_.push_back(Job{std::move(buf), res.ids, &res.ids->back()});
      wakeWorkers();
    }
    res.size += static_cast<int64_t>(chunk->size());
    if (on_bytes) on_bytes(chunk->size());
  }
  return res;
}

void Uploader::finish(bool drain) {
  if (joined_) return;
  if (!drain) cancel_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    work_.notify_all();
    small_work_.notify_all();
  }
  for (auto& t : workers_) t.join();
  joined_ = true;
  cancel_();
}

base::Error Uploader::wait() {
  finish(true);
  return err();
}

void Uploader::stop() { finish(false); }

base::Error Uploader::err() {
  std::lock_guard lock(mu_);
  return first_err_;
}

void Uploader::setErr(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!first_err_) first_err_ = err;
  }
  // Outside mu_: the context's hook takes it.
  cancel_();
}

}  // namespace zarkel::backup

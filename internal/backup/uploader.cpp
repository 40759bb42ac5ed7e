#include "internal/backup/uploader.h"
#include "internal/backup/platform.h"

#include <fcntl.h>

#include "internal/backup/chunker.h"
#include "internal/backup/detector.h"

namespace zarkel::backup {

Uploader::Uploader(const base::Context& ctx, Store& store, const Cipher& c, int n)
    : store_(store), c_(c), capacity_(n > 0 ? n : 6) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  wake_hook_ = ctx_.OnCancel([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    room_.notify_all();
    work_.notify_all();
  });
  for (size_t i = 0; i < capacity_; ++i) workers_.emplace_back([this] { worker(); });
}

Uploader::~Uploader() {
  stop();
  wake_hook_.Release();
}

std::string Uploader::takeBuffer() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  std::string b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void Uploader::giveBuffer(std::string buf) {
  std::lock_guard lock(mu_);
  // Enough for every chunk that can be alive at once; the rest are freed.
  if (free_.size() < 2 * capacity_ + 1) free_.push_back(std::move(buf));
}

bool Uploader::batchWaits() const {
  return jobs_.size() >= kBatch || queued_bytes_ >= kBatchBytes;
}

void Uploader::worker() {
  std::string blob;  // reused for every chunk this worker seals
  std::vector<Job> batch;
  for (;;) {
    batch.clear();
    bool drop;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return batchWaits() || closed_ || ended_; });
      if (jobs_.empty()) {
        if (closed_ || ended_) return;
        continue;
      }
      size_t bytes = 0;
      while (!jobs_.empty() && batch.size() < kBatch &&
             (batch.empty() || bytes + jobs_.front().data.size() <= kBatchBytes)) {
        bytes += jobs_.front().data.size();
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      queued_bytes_ -= bytes;
      room_.notify_all();
      if (batchWaits()) work_.notify_one();
      drop = ended_;
    }
    if (!drop) uploadBatch(batch, blob);
    for (auto& job : batch) giveBuffer(std::move(job.data));
  }
}

void Uploader::uploadBatch(std::vector<Job>& batch, std::string& blob) {
  for (auto& job : batch) *job.slot = c_.ID(job.data);
  // The chunks not handled before in this run, each id once.
  std::vector<const Job*> fresh;
  std::vector<std::string> ask;
  {
    std::lock_guard lock(mu_);
    for (const auto& job : batch) {
      if (seen_.insert(*job.slot).second) {
        fresh.push_back(&job);
        ask.push_back(*job.slot);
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
  for (const Job* job : fresh) {
    if (!lacks.contains(*job->slot)) continue;
    if (ctx_.Done()) return;
    c_.SealTo(blob, job->data, *job->slot);
    if (auto err = store_.PutChunk(ctx_, *job->slot, blob)) {
      setErr(err);
      return;
    }
    sent_.fetch_add(static_cast<int64_t>(job->data.size()), std::memory_order_relaxed);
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
    std::string buf = takeBuffer();
    buf.assign(chunk->data(), chunk->size());
    res.ids->emplace_back();
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return jobs_.empty() ||
               (jobs_.size() < kBatch * capacity_ &&
                queued_bytes_ + buf.size() <= kBatchBytes * capacity_) ||
               ended_;
      });
      if (ended_) {
        lock.unlock();
        return std::unexpected(ctx_.Err());
      }
      queued_bytes_ += buf.size();
      jobs_.push_back(Job{std::move(buf), res.ids, &res.ids->back()});
      if (batchWaits()) work_.notify_one();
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

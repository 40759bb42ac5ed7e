#include "internal/remote/differ.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace zarkel::remote {

namespace {

static_assert(std::endian::native == std::endian::little, "pixel conversion assumes little-endian");

// A frame smaller than this per piece is not worth another thread.
constexpr size_t kMinPiece = 64 * 1024;
// The DEFLATE window: how much of the previous piece primes the next.
constexpr size_t kWindow = 32 * 1024;
constexpr unsigned kMaxThreads = 8;

// Capture pixels (blue, green, red, unused) to the viewer's (red, green,
// blue, 255), a word at a time so the compiler can vectorise it.
void ToRGBA(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t p;
    std::memcpy(&p, src + 4 * i, 4);
    uint32_t q = ((p >> 16) & 0xff) | (p & 0xff00) | ((p & 0xff) << 16) | 0xff000000u;
    std::memcpy(dst + 4 * i, &q, 4);
  }
}

}  // namespace

// Helper threads that run the parts of one step with the differ's own
// thread, which waits for all of them before it goes on. Idle helpers sleep.
class Differ::Pool {
 public:
  explicit Pool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Run(size_t n, const std::function<void(size_t)>& fn) {
    {
      std::lock_guard lock(mu_);
      fn_ = &fn;
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      ++generation_;
    }
    work_cv_.notify_all();
    Work(fn, n);
    std::unique_lock lock(mu_);
    // Helpers that have not woken yet find no job; those inside finish
    // their part before the job (and fn) goes away.
    fn_ = nullptr;
    done_cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  void Work(const std::function<void(size_t)>& fn, size_t n) {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  }

  void Loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || (fn_ != nullptr && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      const auto* fn = fn_;
      const size_t n = n_;
      ++active_;
      lock.unlock();
      Work(*fn, n);
      lock.lock();
      if (--active_ == 0) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const std::function<void(size_t)>* fn_ = nullptr;  // the job, under mu_
  size_t n_ = 0;
  uint64_t generation_ = 0;
  size_t active_ = 0;  // helpers inside the job
  std::atomic<size_t> next_{0};
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Differ::Piece {
  std::unique_ptr<z_stream_s> zs;
  std::vector<uint8_t> prefix;  // the converted bytes before the piece
  std::vector<uint8_t> out;
  size_t used = 0;

  Piece() = default;
  Piece(Piece&&) = default;
  Piece& operator=(Piece&&) = default;
  ~Piece() {
    if (zs) deflateEnd(zs.get());
  }

  // Makes the compressor and the buffers for n bytes, on the differ's own
  // thread: a helper thread never allocates (nor throws).
  void Prepare(size_t n) {
    if (!zs) {
      zs = std::make_unique<z_stream_s>();
      // Negative window bits: a raw DEFLATE stream without zlib's wrapper.
      if (deflateInit2(zs.get(), 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        zs.reset();
        throw std::bad_alloc();
      }
    }
    prefix.resize(kWindow);
    // A sync flush adds an empty stored block (5 bytes) to the bound.
    out.resize(std::max(out.size(), deflateBound(zs.get(), n) + 16));
  }

  // Compresses in as the next part of a stream: primed with dict (the bytes
  // just before it), ending on a byte boundary with a sync flush unless it
  // is the last part, which ends the stream.
  void Deflate(std::span<const uint8_t> in, std::span<const uint8_t> dict, bool last) {
    deflateReset(zs.get());
    if (!dict.empty()) deflateSetDictionary(zs.get(), dict.data(), static_cast<uInt>(dict.size()));
    zs->next_in = const_cast<uint8_t*>(in.data());
    zs->next_out = out.data();
    size_t in_left = in.size();
    size_t out_left = out.size();
    const int end = last ? Z_FINISH : Z_SYNC_FLUSH;
    // zlib counts in 32 bits; feed it in pieces it can count.
    for (;;) {
      zs->avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      zs->avail_out = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
      const uInt in_before = zs->avail_in;
      const uInt out_before = zs->avail_out;
      const bool all_in = in_left == zs->avail_in;
      int rc = deflate(zs.get(), all_in ? end : Z_NO_FLUSH);
      in_left -= in_before - zs->avail_in;
      out_left -= out_before - zs->avail_out;
      if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
      // A flush is complete when it left room in the output.
      if (!last && all_in && in_left == 0 && zs->avail_out != 0) break;
      if (out_left == 0) {
        // The bound makes this unreachable; grow rather than lose a frame.
        size_t done = out.size();
        out.resize(done * 2 + 64);
        zs->next_out = out.data() + done;
        out_left = out.size() - done;
      }
    }
    used = out.size() - out_left;
  }
};

Differ::Differ(uint32_t w, uint32_t h, unsigned threads)
    : w_(w),
      h_(h),
      stride_(static_cast<size_t>(w) * 4),
      threads_(threads != 0 ? std::min(threads, kMaxThreads)
                            : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads)) {
  // Two pieces per thread, so that a thread the system holds up late costs
  // less than a whole share.
  pieces_.resize(threads_ == 1 ? 1 : 2 * size_t{threads_});
  pieces_[0].Prepare(0);  // a compressor that cannot be made fails here, not later
  if (threads_ > 1) pool_ = std::make_unique<Pool>(threads_ - 1);
}

Differ::~Differ() = default;

template <class F>
void Differ::ForEach(size_t n, F&& fn) {
  if (pool_ && n > 1) {
    pool_->Run(n, std::function<void(size_t)>(std::ref(fn)));
  } else {
    for (size_t i = 0; i < n; ++i) fn(i);
  }
}

std::optional<Frame> Differ::Update(std::span<const uint8_t> capture) {
  if (capture.size() != stride_ * h_) return std::nullopt;
  Frame frame;
  if (!has_prev_) {
    prev_.resize(capture.size());
    has_prev_ = true;
    frame.rects.push_back({0, 0, w_, h_});
  } else {
    // One pass on this thread: an unchanged band is one comparison of its
    // bytes, and a changed tile usually shows in its first row.
    DiffTiles(capture.data(), frame.rects);
    if (frame.rects.empty()) return std::nullopt;
  }
  offsets_.clear();
  size_t total = 0;
  for (const Rect& r : frame.rects) {
    offsets_.push_back(total);
    total += static_cast<size_t>(r.w) * r.h * 4;
  }
  raw_.resize(total);
  frame.raw = static_cast<uint32_t>(total);
  frame.data = Compress(capture.data(), frame.rects);
  return frame;
}

void Differ::DiffTiles(const uint8_t* cur, std::vector<Rect>& rects) const {
  const uint8_t* prev = prev_.data();
  for (uint32_t top = 0; top < h_; top += kTileSize) {
    const uint32_t bh = std::min(kTileSize, h_ - top);
    // A band's rows are one run of bytes.
    if (std::memcmp(cur + top * stride_, prev + top * stride_, bh * stride_) == 0) continue;
    Rect* run = nullptr;  // the rectangle the tile to the left widened
    for (uint32_t x = 0; x < w_; x += kTileSize) {
      const uint32_t tw = std::min(kTileSize, w_ - x);
      const size_t row_bytes = static_cast<size_t>(tw) * 4;
      const size_t start = top * stride_ + static_cast<size_t>(x) * 4;
      uint32_t row = 0;
      while (row < bh && std::memcmp(cur + start + row * stride_, prev + start + row * stride_,
                                     row_bytes) == 0) {
        ++row;
      }
      if (row == bh) {
        run = nullptr;
        continue;
      }
      if (run != nullptr) {
        run->w += tw;
      } else {
        rects.push_back({x, top, tw, bh});
        run = &rects.back();
      }
    }
  }
}

void Differ::Convert(const uint8_t* capture, const std::vector<Rect>& rects, size_t from,
                     size_t to, uint8_t* out, bool remember) {
  if (from >= to) return;
  // The rectangle whose pixels hold byte `from` of the frame.
  size_t i = static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), from) -
                                 offsets_.begin()) -
             1;
  size_t at = from;
  for (; at < to && i < rects.size(); ++i) {
    const Rect& r = rects[i];
    const size_t row_bytes = static_cast<size_t>(r.w) * 4;
    if (row_bytes == 0) continue;
    const size_t end = offsets_[i] + row_bytes * r.h;
    while (at < to && at < end) {
      const size_t row = (at - offsets_[i]) / row_bytes;
      const size_t col = (at - offsets_[i]) % row_bytes;
      const size_t n = std::min({row_bytes - col, to - at, end - at});
      const size_t src = (r.y + row) * stride_ + static_cast<size_t>(r.x) * 4 + col;
      ToRGBA(capture + src, out, n / 4);
      if (remember) std::memcpy(prev_.data() + src, capture + src, n);
      out += n;
      at += n;
    }
  }
}

std::string Differ::Compress(const uint8_t* capture, const std::vector<Rect>& rects) {
  const size_t total = raw_.size();
  const size_t parts = std::clamp<size_t>(total / kMinPiece, 1, pieces_.size());
  for (size_t p = 0; p < parts; ++p) pieces_[p].Prepare(total / parts + 4);
  // Each piece converts its own pixels (and takes them into the previous
  // capture), converts again the 32 KiB before them as its dictionary, and
  // compresses; the pieces share no data, so one step makes the frame.
  ForEach(parts, [&](size_t p) {
    // Pieces start on pixels.
    const size_t from = total / 4 * p / parts * 4;
    const size_t to = total / 4 * (p + 1) / parts * 4;
    const size_t dict = std::min(from, kWindow);
    Piece& piece = pieces_[p];
    Convert(capture, rects, from - dict, from, piece.prefix.data(), false);
    Convert(capture, rects, from, to, raw_.data() + from, true);
    piece.Deflate({raw_.data() + from, to - from}, {piece.prefix.data(), dict}, p + 1 == parts);
  });
  size_t size = 0;
  for (size_t p = 0; p < parts; ++p) size += pieces_[p].used;
  std::string data;
  data.reserve(size);
  for (size_t p = 0; p < parts; ++p) {
    data.append(reinterpret_cast<const char*>(pieces_[p].out.data()), pieces_[p].used);
  }
  return data;
}

}  // namespace zarkel::remote

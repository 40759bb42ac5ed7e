#include "internal/remote/differ.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

namespace zarkel::remote {

namespace {

static_assert(std::endian::native == std::endian::little, "pixel conversion assumes little-endian");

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

Differ::Differ(uint32_t w, uint32_t h)
    : w_(w), h_(h), stride_(static_cast<size_t>(w) * 4), zw_(std::make_unique<z_stream_s>()) {
  // Negative window bits: a raw DEFLATE stream without zlib's wrapper.
  if (deflateInit2(zw_.get(), 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

Differ::~Differ() { deflateEnd(zw_.get()); }

std::optional<Frame> Differ::Update(std::span<const uint8_t> capture) {
  if (capture.size() != stride_ * h_) return std::nullopt;
  Frame frame;
  if (!has_prev_) {
    prev_.assign(capture.begin(), capture.end());
    has_prev_ = true;
    frame.rects.push_back({0, 0, w_, h_});
  } else {
    DiffTiles(capture, frame.rects);
    if (frame.rects.empty()) return std::nullopt;
  }
  Convert(capture, frame.rects);
  frame.raw = static_cast<uint32_t>(raw_.size());
  frame.data = Compress();
  return frame;
}

void Differ::DiffTiles(std::span<const uint8_t> capture, std::vector<Rect>& rects) {
  const uint8_t* cur = capture.data();
  uint8_t* prev = prev_.data();
  for (uint32_t top = 0; top < h_; top += kTileSize) {
    const uint32_t bh = std::min(kTileSize, h_ - top);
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
      // Rows above the first differing one are equal already.
      for (; row < bh; ++row) {
        std::memcpy(prev + start + row * stride_, cur + start + row * stride_, row_bytes);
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

void Differ::Convert(std::span<const uint8_t> capture, const std::vector<Rect>& rects) {
  size_t total = 0;
  for (const Rect& r : rects) total += static_cast<size_t>(r.w) * r.h * 4;
  raw_.resize(total);
  uint8_t* out = raw_.data();
  for (const Rect& r : rects) {
    const size_t row_bytes = static_cast<size_t>(r.w) * 4;
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      ToRGBA(capture.data() + y * stride_ + static_cast<size_t>(r.x) * 4, out, r.w);
      out += row_bytes;
    }
  }
}

std::string Differ::Compress() {
  z_stream_s& zs = *zw_;
  deflateReset(&zs);
  buf_.resize(std::max<size_t>(buf_.size(), deflateBound(&zs, raw_.size())));
  zs.next_in = raw_.data();
  zs.next_out = buf_.data();
  size_t in_left = raw_.size();
  size_t out_left = buf_.size();
  // zlib counts in 32 bits; feed it in pieces it can count.
  for (;;) {
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
    const uInt in_before = zs.avail_in;
    const uInt out_before = zs.avail_out;
    int rc = deflate(&zs, in_left == zs.avail_in ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_before - zs.avail_in;
    out_left -= out_before - zs.avail_out;
    if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
    if (out_left == 0) {
      // deflateBound makes this unreachable; grow rather than lose a frame.
      size_t used = buf_.size();
      buf_.resize(used * 2 + 64);
      zs.next_out = buf_.data() + used;
      out_left = buf_.size() - used;
    }
  }
  return std::string(reinterpret_cast<const char*>(buf_.data()), buf_.size() - out_left);
}

}  // namespace zarkel::remote

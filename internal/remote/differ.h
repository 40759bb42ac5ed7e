// The tile differ: turns whole-screen captures into frames that carry only
// what changed since the previous capture.
//
// A capture is w x h pixels, rows top to bottom, 4 bytes a pixel in the
// order blue, green, red, unused; no padding between rows. The screen is cut
// into 64 x 64 tiles from the top-left corner (the last column and row may be
// narrower); a row of tiles is a band. Changed tiles next to each other in a
// band become one rectangle; rectangles never span two bands.
//
// Several threads share a frame: its pixels are converted and compressed
// in pieces that make one raw DEFLATE stream together (every piece but the last ends with a sync flush on a byte
// boundary and the next one starts with the 32 KiB before it as its
// dictionary), so a viewer inflates the frame as it always did.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/remote/protocol.h"

namespace zarkel::remote {

inline constexpr uint32_t kTileSize = 64;

class Differ {
 public:
  // A differ for a w x h screen with no previous capture; its compressor is
  // raw DEFLATE at level 1, for speed at 20 frames a second. threads is how
  // many threads share a frame (the caller's among them): 0 picks one per
  // core, at most 8; 1 does everything on the caller's thread as one
  // unbroken stream.
  Differ(uint32_t w, uint32_t h, unsigned threads = 0);
  ~Differ();
  Differ(const Differ&) = delete;
  Differ& operator=(const Differ&) = delete;

  // The frame that brings a viewer from the previous capture to this one:
  // the whole screen when there is no previous capture, else the changed
  // tiles; none when nothing changed. A capture of the wrong length gives
  // none and is not remembered. Pixels go out as RGBA with alpha 255, and
  // every byte of a pixel (the unused one too) counts as a change.
  std::optional<Frame> Update(std::span<const uint8_t> capture);

  // Forgets the previous capture: the next Update sends the whole screen.
  void Reset() { has_prev_ = false; }

  std::pair<uint32_t, uint32_t> Size() const { return {w_, h_}; }

 private:
  class Pool;
  struct Piece;

  // Appends the rectangles of the tiles that differ from the previous
  // capture.
  void DiffTiles(const uint8_t* capture, std::vector<Rect>& rects) const;
  // Converts bytes [from, to) of the frame of rects (pixels, in order) into
  // out, and with remember takes them into the previous capture too.
  void Convert(const uint8_t* capture, const std::vector<Rect>& rects, size_t from, size_t to,
               uint8_t* out, bool remember);
  // Converts the frame of rects and compresses it, in pieces.
  std::string Compress(const uint8_t* capture, const std::vector<Rect>& rects);
  // Runs fn(i) for i in [0, n) on the pool, or in turn without one.
  template <class F>
  void ForEach(size_t n, F&& fn);

  uint32_t w_;
  uint32_t h_;
  size_t stride_;  // bytes per row
  std::vector<uint8_t> prev_;
  bool has_prev_ = false;
  unsigned threads_;
  std::vector<size_t> offsets_;  // where each rectangle's pixels start in raw_
  std::vector<uint8_t> raw_;     // converted pixels of one frame
  std::vector<Piece> pieces_;    // one compressor and its output per piece
  std::unique_ptr<Pool> pool_;   // none with one thread
};

}  // namespace zarkel::remote

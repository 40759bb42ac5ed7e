// The tile differ: turns whole-screen captures into frames that carry only
// what changed since the previous capture.
//
// A capture is w x h pixels, rows top to bottom, 4 bytes a pixel in the
// order blue, green, red, unused; no padding between rows. The screen is cut
// into 64 x 64 tiles from the top-left corner (the last column and row may be
// narrower); a row of tiles is a band. Changed tiles next to each other in a
// band become one rectangle; rectangles never span two bands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/remote/protocol.h"

struct z_stream_s;  // zlib's

namespace zarkel::remote {

inline constexpr uint32_t kTileSize = 64;

class Differ {
 public:
  // A differ for a w x h screen with no previous capture; its compressor is
  // raw DEFLATE at level 1, for speed at 20 frames a second.
  Differ(uint32_t w, uint32_t h);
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
  void DiffTiles(std::span<const uint8_t> capture, std::vector<Rect>& rects);
  void Convert(std::span<const uint8_t> capture, const std::vector<Rect>& rects);
  std::string Compress();

  uint32_t w_;
  uint32_t h_;
  size_t stride_;  // bytes per row
  std::vector<uint8_t> prev_;
  bool has_prev_ = false;
  std::vector<uint8_t> raw_;  // converted pixels of one frame
  std::vector<uint8_t> buf_;  // compressed bytes of one frame
  std::unique_ptr<z_stream_s> zw_;
};

}  // namespace zarkel::remote

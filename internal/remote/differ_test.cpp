/*
 * Checks that the frames a Differ returns, painted in order, turn each BGRX capture into the same
 * picture in opaque RGBA. Capture makes and edits the input screens, and Inflate unpacks the
 * pixels with plain zlib. ViewerModel goes the longer way: it encodes a frame, parses the bytes
 * again and paints them onto a picture that lasts from frame to frame, so one missed rectangle
 * shows up later as a mismatch. The fixed cases pin the tile and band arithmetic, and the random
 * test ties everything together. A Differ remembers the last capture it accepted, so each test
 * feeds it a first frame before looking for changes.
 */
#include "internal/remote/differ.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <tuple>

namespace zarkel::remote {
namespace {

// A capture of a w x h screen, every pixel (b, g, r, x) = (1, 2, 3, 4).
struct Capture {
  uint32_t w, h;
  std::vector<uint8_t> px;
  Capture(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(size_t{w_} * h_ * 4) {
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = 1;
      px[i + 1] = 2;
      px[i + 2] = 3;
      px[i + 3] = 4;
    }
  }
  uint8_t* At(uint32_t x, uint32_t y) { return &px[(size_t{y} * w + x) * 4]; }
};

// Unpacks in a single call, with want as the expected size. A stream that is too long leaves want
// + 1 bytes, so the caller's size check fails as well.
std::string Inflate(std::string_view data, size_t want) {
  std::string out(want + 1, '\0');  // one spare byte shows a stream too long
  z_stream zs{};
  // Negative window bits make zlib expect raw DEFLATE with a 32 KiB window and no header or
  // checksum.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, zlib answers Z_STREAM_END only if the whole stream was read and its output
  // fitted.
  int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END) << "not one complete raw DEFLATE stream";
  EXPECT_EQ(zs.avail_in, 0u);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// What the viewer does with frames: parse the payload, inflate it and paint
// the rectangles in order onto its own RGBA copy of the screen.
class ViewerModel {
 public:
  ViewerModel(uint32_t w, uint32_t h) : w_(w), h_(h), rgba_(size_t{w} * h * 4) {}

  // Returns the rectangles it painted.
  std::vector<Rect> Apply(const Frame& frame) {
    // Going through Encode tests the wire layout too: a two-byte count, 16 bytes per rectangle, a
    // four-byte raw size, then the compressed pixels. With one rectangle the raw size is at 18 and
    // the pixels start at 22.
    std::string p = Encode(frame);
    // Numbers are little-endian. The uint8_t casts stop a char above 0x7f from being sign-extended
    // into the higher bits.
    auto u16 = [&](size_t at) { return uint8_t(p[at]) | uint8_t(p[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    std::vector<Rect> rects(u16(0));
    size_t at = 2;
    for (Rect& r : rects) {
      r = {u32(at), u32(at + 4), u32(at + 8), u32(at + 12)};
      at += 16;
    }
    uint32_t raw = u32(at);
    std::string pixels = Inflate(std::string_view(p).substr(at + 4), raw);
    EXPECT_EQ(pixels.size(), raw);
    // Only the whole screen (a first frame) is one rectangle over bands.
    const bool whole = rects == std::vector<Rect>{{0, 0, w_, h_}};
    size_t off = 0;
    for (const Rect& r : rects) {
      EXPECT_LE(r.x + r.w, w_);
      EXPECT_LE(r.y + r.h, h_);
      if (!whole) {
        EXPECT_EQ(r.x % kTileSize, 0u);
        EXPECT_EQ(r.y % kTileSize, 0u);
        EXPECT_LE(r.h, kTileSize) << "a rectangle spans two bands";
      }
      // Rows are packed without padding, one rectangle after the other, so off carries on from
      // rectangle to rectangle.
      for (uint32_t y = r.y; y < r.y + r.h && off < pixels.size(); ++y) {
        std::memcpy(&rgba_[(size_t{y} * w_ + r.x) * 4], pixels.data() + off, size_t{r.w} * 4);
        off += size_t{r.w} * 4;
      }
    }
    // The rectangles' areas must account for exactly the bytes sent, with none left over.
    EXPECT_EQ(off, pixels.size());
    return rects;
  }

  // Whether the model shows exactly this capture.
  bool Shows(const Capture& c) const {
    // Captures hold blue first and the model red first, hence the crossed indexes 0 and 2. The
    // capture's fourth byte is not compared, since alpha must be 255 whatever it holds.
    for (size_t i = 0; i < rgba_.size(); i += 4) {
      if (rgba_[i] != c.px[i + 2] || rgba_[i + 1] != c.px[i + 1] || rgba_[i + 2] != c.px[i] ||
          rgba_[i + 3] != 255) {
        return false;
      }
    }
    return true;
  }

 private:
  uint32_t w_, h_;
  std::vector<uint8_t> rgba_;
};

// No frame becomes an empty list, so a missing frame fails a comparison instead of being
// dereferenced.
std::vector<Rect> Rects(const std::optional<Frame>& f) {
  return f ? f->rects : std::vector<Rect>{};
}

TEST(Differ, FirstFrameIsTheWholeScreenThenOnlyChanges) {
  Differ d(100, 70);
  Capture c(100, 70);
  auto first = d.Update(c.px);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rects, (std::vector<Rect>{{0, 0, 100, 70}}));
  // 100 * 70 pixels of 4 bytes.
  EXPECT_EQ(first->raw, 28000u);
  std::string pixels = Inflate(first->data, first->raw);
  ASSERT_EQ(pixels.size(), 28000u);
  EXPECT_EQ(pixels.substr(0, 8), std::string("\3\2\1\xff\3\2\1\xff"));

  EXPECT_FALSE(d.Update(c.px)) << "an unchanged screen sends nothing";
  EXPECT_EQ(d.Size(), (std::pair<uint32_t, uint32_t>{100, 70}));
}

// Tiles are 64 pixels wide, so 200 x 100 has columns of 64, 64, 64 and 8 pixels and bands of 64
// and 36. Pixel (130, 70) lies in the third column of the second band: {128, 64, 64, 36}.
TEST(Differ, ChangedTilesBecomeRectangles) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> changed;  // pixels on a 200 x 100 screen
    std::vector<Rect> want;
  } cases[] = {
      {"one pixel in the last, short band", {{130, 70}}, {{128, 64, 64, 36}}},
      {"neighbours in a band join", {{0, 0}, {64, 10}}, {{0, 0, 128, 64}}},
      {"a gap splits them", {{0, 0}, {128, 5}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
      {"the narrow last column", {{199, 99}}, {{192, 64, 8, 36}}},
      {"one column, two bands", {{10, 63}, {10, 64}}, {{0, 0, 64, 64}, {0, 64, 64, 36}}},
      {"a whole band", {{0, 1}, {64, 1}, {128, 1}, {192, 1}}, {{0, 0, 200, 64}}},
  };
  for (const auto& c : cases) {
    Differ d(200, 100);
    Capture cap(200, 100);
    ASSERT_TRUE(d.Update(cap.px));
    // Flipping a bit guarantees a change, which storing a fixed value would not.
    for (auto [x, y] : c.changed) cap.At(x, y)[0] ^= 0x80;
    EXPECT_EQ(Rects(d.Update(cap.px)), c.want) << c.what;
  }
}

TEST(Differ, UnusedByteCountsAndAlphaIsOpaque) {
  Differ d(64, 64);
  Capture c(64, 64);
  ASSERT_TRUE(d.Update(c.px));
  // Only the fourth byte changes, from 4 to 0: that is enough for a frame, though the pixel sent
  // is the same as before.
  c.At(3, 3)[3] = 0;
  auto f = d.Update(c.px);
  ASSERT_TRUE(f);
  std::string pixels = Inflate(f->data, f->raw);
  ASSERT_EQ(pixels.size(), 64u * 64 * 4);
  EXPECT_EQ(pixels.substr((3 * 64 + 3) * 4, 4), std::string("\3\2\1\xff"));
}

TEST(Differ, WrongLengthIsIgnoredAndNotRemembered) {
  Differ d(100, 70);
  Capture c(100, 70);
  ASSERT_TRUE(d.Update(c.px));
  c.At(0, 0)[1] = 9;
  // Copied after the edit and one pixel short. Had the Differ stored it, the edit would no longer
  // count as new in the full capture below.
  std::vector<uint8_t> wrong(c.px.begin(), c.px.end() - 4);
  EXPECT_FALSE(d.Update(wrong));
  EXPECT_FALSE(d.Update({}));
  EXPECT_EQ(Rects(d.Update(c.px)), (std::vector<Rect>{{0, 0, 64, 64}}));

  Differ fresh(10, 10);
  EXPECT_FALSE(fresh.Update(wrong)) << "not even a first frame";
}

TEST(Differ, ResetSendsTheWholeScreen) {
  // One tile is 64 pixels, so this size leaves a last column of 2 pixels and a last band of 1.
  Differ d(130, 65);
  Capture c(130, 65);
  ASSERT_TRUE(d.Update(c.px));
  d.Reset();
  auto f = d.Update(c.px);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rects, (std::vector<Rect>{{0, 0, 130, 65}}));
  EXPECT_FALSE(d.Update(c.px));
}

// Random edits of random screens: after every frame the viewer's model shows
// exactly the last capture, and a frame comes exactly when something changed.
// Larger screens are compressed in several pieces by several threads; plain
// zlib must still read each frame as one stream.
TEST(Differ, ViewerModelFollowsRandomCaptures) {
  std::mt19937 rng(12);
  // The distribution includes both ends, so this gives 0 to n - 1. n must not be 0, as n - 1 would
  // wrap around.
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const std::tuple<uint32_t, uint32_t, unsigned> sizes[] = {
      {1, 1, 1},     {64, 64, 1},   {65, 1, 3},    {200, 130, 1},
      {333, 97, 3},  {640, 360, 1}, {640, 360, 3}, {1000, 300, 8}};
  for (auto [w, h, threads] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " on " << threads << " threads");
    Differ d(w, h, threads);
    ViewerModel viewer(w, h);
    Capture cap(w, h);
    auto first = d.Update(cap.px);
    ASSERT_TRUE(first);
    viewer.Apply(*first);
    ASSERT_TRUE(viewer.Shows(cap));
    for (int step = 0; step < 60; ++step) {
      // An edit can write the values already there, so whether a frame is due is decided by
      // comparing the bytes, not by which edit ran.
      std::vector<uint8_t> before = cap.px;
      switch (pick(4)) {
        case 0:  // nothing
          break;
        case 1: {  // a filled rectangle, as a window would draw
          uint32_t x0 = pick(w), y0 = pick(h);
          // The ends are exclusive and stay on the screen: with w = 65 and x0 = 64, pick(1) is 0
          // and x1 is 65.
          uint32_t x1 = x0 + pick(w - x0) + 1, y1 = y0 + pick(h - y0) + 1;
          uint8_t v = static_cast<uint8_t>(pick(256));
          for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) std::fill_n(cap.At(x, y), 4, v);
          }
          break;
        }
        case 2:  // scattered single bytes
          for (uint32_t i = pick(20); i > 0; --i) cap.At(pick(w), pick(h))[pick(4)] = pick(256);
          break;
        case 3:  // every pixel
          for (size_t i = 0; i < cap.px.size(); i += 4) {
            const uint32_t v = rng();
            std::memcpy(&cap.px[i], &v, 4);
          }
          break;
      }
      const bool reset = pick(8) == 0;
      // Resetting after the edit also covers a reset with nothing changed, which must still send a
      // frame.
      if (reset) d.Reset();
      auto f = d.Update(cap.px);
      const bool changed = before != cap.px;
      ASSERT_EQ(f.has_value(), changed || reset) << "step " << step;
      if (!f) continue;
      auto rects = viewer.Apply(*f);
      if (reset) {
        EXPECT_EQ(rects, (std::vector<Rect>{{0, 0, w, h}}));
      }
      ASSERT_TRUE(viewer.Shows(cap)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace zarkel::remote

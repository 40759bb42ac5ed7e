#include "internal/backup/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zarkel::backup {
namespace {

// Reads a string at most `step` bytes per read.
class StringReader : public Reader {
 public:
  StringReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

// Deterministic bytes (splitmix64), the same on every machine.
std::string pseudoRandom(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, n - i));
  }
  return out;
}

// With the chunker's own buffer, or a caller's of twice the size (which
// moves data less often and must cut the same).
std::vector<std::string> chunks(std::string_view data, size_t step = 1 << 30,
                                bool large_buffer = false) {
  StringReader r(data, step);
  std::vector<char> buf(large_buffer ? 2 * kChunkBufferSize : 0);
  auto c = large_buffer ? std::make_unique<Chunker>(r, std::span<char>(buf))
                        : std::make_unique<Chunker>(r);
  std::vector<std::string> out;
  for (;;) {
    auto next = c->Next();
    if (!next) {
      EXPECT_TRUE(base::Is(next.error(), ErrEndOfInput)) << next.error();
      return out;
    }
    out.emplace_back(*next);
  }
}

std::vector<size_t> sizes(const std::vector<std::string>& cs) {
  std::vector<size_t> out;
  for (const auto& c : cs) out.push_back(c.size());
  return out;
}

TEST(Chunker, GearTableIsPinned) {
  // SHA-256("ZKLgear" + i), first 8 bytes big-endian: the same on every device.
  EXPECT_EQ(GearTable()[0], 0x3a729d3690826bbeull);
  EXPECT_EQ(GearTable()[1], 0x1936e541888b02f8ull);
  EXPECT_EQ(GearTable()[255], 0x369e25b1bd286f3cull);
}

TEST(Chunker, CutPoints) {
  const size_t MiB = 1 << 20;
  struct Case {
    std::string name;
    std::string data;
    std::vector<size_t> want;
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {1}},
      {"512 KiB", std::string(524288, 'a'), {524288}},
      // The only offset tested is the last byte, and it is no cut.
      {"512 KiB + 1", std::string(524289, 'a'), {524289}},
      {"20 MiB of zeros", std::string(20 * MiB, '\0'), {8 * MiB, 8 * MiB, 4 * MiB}},
      // Pinned cut points of a fixed input: the rule and the table are permanent.
      {"16 MiB seeded",
       pseudoRandom(16 * MiB, 42),
       {3918492, 4792210, 3292312, 717464, 2682708, 1374030}},
  };
  for (const auto& tc : cases) {
    auto cs = chunks(tc.data);
    EXPECT_EQ(sizes(cs), tc.want) << tc.name;
    std::string joined;
    for (const auto& c : cs) joined += c;
    EXPECT_EQ(joined, tc.data) << tc.name;
    // Small reads give the same chunks as one large read.
    EXPECT_EQ(chunks(tc.data, 100'003), cs) << tc.name;
    EXPECT_EQ(chunks(tc.data, 1 << 30, true), cs) << tc.name;
  }
  auto zeros = chunks(std::string(20 * MiB, '\0'));
  EXPECT_EQ(zeros[0], zeros[1]);
}

TEST(Chunker, InsertionResynchronises) {
  std::string old = pseudoRandom(24 << 20, 7);
  std::string changed = pseudoRandom(1000, 8) + old;
  auto a = chunks(old), b = chunks(changed);
  for (const auto& c : b) {
    EXPECT_LE(c.size(), kChunkBufferSize);
  }
  for (size_t i = 0; i + 1 < b.size(); ++i) EXPECT_GE(b[i].size(), kMinChunk);
  // Once a chunk of the new file ends where one of the old did, the rest match.
  ASSERT_GE(a.size(), 3u);
  std::vector<std::string> tail_a(a.begin() + 1, a.end()), tail_b(b.end() - tail_a.size(), b.end());
  EXPECT_EQ(tail_a, tail_b);
}

TEST(Chunker, ReadErrorIsReturned) {
  class Failing : public Reader {
   public:
    base::Result<size_t> Read(std::span<char> buf) override {
      if (calls_++ == 0) {
        std::memset(buf.data(), 'a', 10);
        return 10;
      }
      return std::unexpected(base::NewError("disk on fire"));
    }
    int calls_ = 0;
  } r;
  Chunker c(r);
  auto got = c.Next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk on fire");
}

}  // namespace
}  // namespace zarkel::backup

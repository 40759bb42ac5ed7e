// Content-defined chunking.
//
// Cut points depend on the content, not on offsets, so an insertion into a
// large file changes only the chunks near it. The gear table and the
// constants are fixed for all devices: equal content must give equal cuts
// everywhere, or deduplication across runs breaks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::backup {

inline constexpr size_t kChunkBufferSize = 8 << 20;   // also the largest chunk
inline constexpr size_t kMinChunk = (512 << 10) + 1;  // smallest chunk cut by content
inline constexpr size_t kHashStart = (512 << 10) - 64;
inline constexpr size_t kFirstCutTest = 512 << 10;
inline constexpr uint64_t kCutMask = 0x1FFFFF;

// Next's end of input: "EOF".
extern const base::Error ErrEndOfInput;

// Where a Chunker gets its bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf: the count read, 0 at the end of
  // the input, or an error. A short count is not the end.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads a file descriptor (not owned), retrying EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Entry i is the first 8 bytes, big-endian, of SHA-256("ZKLgear" + byte i).
const std::array<uint64_t, 256>& GearTable();

// Cuts one input into chunks. Not thread-safe; one per file.
class Chunker {
 public:
  // With its own 8 MiB buffer.
  explicit Chunker(Reader& reader);
  // With the caller's buffer of at least kChunkBufferSize bytes, so one
  // buffer serves every file of a run; the buffer must outlive the Chunker
  // and not be shared with another live one. A larger buffer (up to twice
  // the size is used) moves the unread tail less often; the chunks are the
  // same whatever the buffer.
  Chunker(Reader& reader, std::span<char> buffer);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk: a view into the buffer, valid until the next call. At
  // the end ErrEndOfInput; a read failure as the reader returned it (bytes
  // read before it stay for a later call).
  base::Result<std::string_view> Next();

 private:
  Reader& reader_;
  std::unique_ptr<char[]> own_;
  char* buf_;
  size_t cap_ = kChunkBufferSize;
  size_t start_ = 0;   // where the unread data begins
  size_t filled_ = 0;  // where it ends
  size_t last_ = 0;    // length of the chunk handed out last, at start_
  bool eof_ = false;
};

// The length of the first chunk of data when data is everything that is
// left of the input (the cut rule alone, for tests and the benchmark).
size_t CutPoint(std::string_view data);

}  // namespace zarkel::backup

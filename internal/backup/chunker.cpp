#include "internal/backup/chunker.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/backup/cipher.h"

namespace zarkel::backup {

const base::Error ErrEndOfInput = base::NewError("EOF");

// Opening refuses a chunk blob that holds more than the largest chunk.
static_assert(kMaxChunkData == kChunkBufferSize);

namespace {

std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> table{};
  unsigned char msg[8] = {'Z', 'K', 'L', 'g', 'e', 'a', 'r', 0};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (int i = 0; i < 256; ++i) {
    msg[7] = static_cast<unsigned char>(i);
    SHA256(msg, sizeof msg, digest);
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v = v << 8 | digest[j];
    table[i] = v;
  }
  return table;
}

// The cut in buf[0, n): n when no cut is found.
size_t findCut(const char* buf, size_t n) {
  if (n <= kFirstCutTest) return n;
  const auto& gear = GearTable();
  const auto* b = reinterpret_cast<const uint8_t*>(buf);
  uint64_t h = 0;
  // The 64 bytes before the first tested offset only warm the hash up: a
  // cut depends on the bytes that end at it, never on where the scan began.
  for (size_t i = kHashStart; i < kFirstCutTest; ++i) h = (h << 1) + gear[b[i]];
  for (size_t i = kFirstCutTest; i < n; ++i) {
    h = (h << 1) + gear[b[i]];
    if ((h & kCutMask) == 0) return i + 1;
  }
  return n;
}

}  // namespace

const std::array<uint64_t, 256>& GearTable() {
  static const std::array<uint64_t, 256> table = makeGear();
  return table;
}

base::Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(base::Errno("read", "", errno));
  }
}

Chunker::Chunker(Reader& reader)
    : reader_(reader), own_(new char[kChunkBufferSize]), buf_(own_.get()) {}

Chunker::Chunker(Reader& reader, std::span<char> buffer)
    : reader_(reader), buf_(buffer.data()), cap_(std::min(buffer.size(), 2 * kChunkBufferSize)) {}

base::Result<std::string_view> Chunker::Next() {
  start_ += last_;
  last_ = 0;
  // The window from start_ must be able to grow to a full 8 MiB: the cut
  // rule looks at up to that much. Moving the tail only when it cannot
  // keeps the copying to about once per buffer.
  if (start_ + kChunkBufferSize > cap_) {
    std::memmove(buf_, buf_ + start_, filled_ - start_);
    filled_ -= start_;
    start_ = 0;
  }
  while (filled_ - start_ < kChunkBufferSize && !eof_) {
    auto n = reader_.Read({buf_ + filled_, start_ + kChunkBufferSize - filled_});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof_ = true;
      break;
    }
    filled_ += *n;
  }
  if (filled_ == start_) return std::unexpected(ErrEndOfInput);
  last_ = findCut(buf_ + start_, filled_ - start_);
  return std::string_view(buf_ + start_, last_);
}

size_t CutPoint(std::string_view data) {
  return findCut(data.data(), std::min(data.size(), kChunkBufferSize));
}

}  // namespace zarkel::backup

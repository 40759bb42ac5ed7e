// The byte streams remote-desktop messages travel on: a socket here, a
// WebSocket's binary messages in the service. Messages are cut from the
// bytes, so a stream need not keep any boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::remote {

// Read at the end of a stream before any byte of a message: "EOF".
extern const base::Error ErrEOF;
// The stream ended inside a message (or inside a fixed-size read):
// "unexpected EOF".
extern const base::Error ErrUnexpectedEOF;

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails; a failure may leave part of it written.
  virtual base::Error Write(std::string_view data) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one and at most buf.size() bytes into buf and returns the
  // count; 0 only at the end of the stream (or for an empty buf).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Fills buf completely: ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended later, else the stream's error.
base::Error ReadFull(ByteReader& in, std::span<uint8_t> buf);

// A connected stream socket (TCP or a socketpair). Writes never raise
// SIGPIPE and finish short writes; reads resume after signals. The
// descriptor stays the caller's: it must outlive this object and is not
// closed by it. Reads and writes may run on different threads at once.
class SocketStream final : public ByteReader, public ByteWriter {
 public:
  explicit SocketStream(int fd);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace zarkel::remote

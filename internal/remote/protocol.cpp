/*
 * Packs typed values into little-endian payloads, frames them onto a stream, and takes both apart
 * again on the way in. On the sending side Encode builds a payload from the Put helpers and
 * Writer::Write sends it behind a header, under a lock that threads share. On the receiving side
 * ReadLimit returns a type and raw payload bytes, and the caller picks the decoder that suits the
 * type. The decoders check the size first, because the Get helpers do no bounds checks.
 */
#include "internal/remote/protocol.h"

#include <algorithm>
#include <array>

namespace zarkel::remote {

const base::Error ErrTooLarge = base::NewError("remote: message too large");
const base::Error ErrShortMessage = base::NewError("remote: short message");

namespace {

// The largest length that PutText's u16 prefix can express.
constexpr size_t kMaxText = 0xffff;

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutText(std::string& out, std::string_view text) {
  // The cut comes before the length is written, so the cast below cannot wrap: 70000 bytes become
  // 65535, where a bare cast would announce 4464. It counts bytes, not characters.
  text = text.substr(0, std::min(text.size(), kMaxText));
  PutU16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
}

// The caller must have checked that at + 1 is inside p. The casts to uint8_t matter where char is
// signed: a byte of 0x80 or more would otherwise extend its sign over the high byte.
uint16_t GetU16(std::string_view p, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[at]) | static_cast<uint8_t>(p[at + 1]) << 8);
}

uint32_t GetU32(std::string_view p, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, so the bytes 4, 3, 2, 1 give 0x01020304.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[at + i]);
  return v;
}

}  // namespace

base::Error Writer::Write(uint8_t type, std::string_view payload) {
  // Checked before the length is narrowed to 32 bits, and before the lock, so a refused payload
  // leaves the stream untouched.
  if (payload.size() > kMaxPayload) return ErrTooLarge;
  auto n = static_cast<uint32_t>(payload.size());
  const char header[kHeaderSize] = {
      static_cast<char>(type), static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
      static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  // Held over both writes. If another thread wrote in between, the reader would take that thread's
  // header for payload bytes.
  std::lock_guard lock(mu_);
  if (auto err = out_.Write(std::string_view(header, kHeaderSize))) return err;
  // The payload goes out as it is, never copied behind the header: frames
  // are megabytes.
  if (!payload.empty()) return out_.Write(payload);
  return {};
}

namespace {

// The most of a payload read before its bytes are there.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

base::Result<Message> ReadLimit(ByteReader& in, uint32_t limit) {
  std::array<uint8_t, kHeaderSize> header;
  if (auto err = ReadFull(in, header)) return std::unexpected(err);
  // The top byte is made unsigned before its shift: a uint8_t promotes to int, where 0x80 or more
  // shifted by 24 would reach the sign bit.
  uint32_t n =
      header[1] | header[2] << 8 | header[3] << 16 | static_cast<uint32_t>(header[4]) << 24;
  if (n > limit) {
    return std::unexpected(
        base::WrapAs(ErrTooLarge, fmt::format("remote: message of {} bytes is too large", n)));
  }
  Message m;
  m.type = header[0];
  // The payload grows with what arrives: a declared length alone never
  // makes this side allocate it.
  size_t have = 0;
  // A length of 3000000 is read as 1048576, 1048576 and 902848 bytes; a length of 0 skips the loop
  // and leaves the payload empty.
  while (have < n) {
    size_t chunk = std::min<size_t>(n - have, kReadChunk);
    m.payload.resize(have + chunk);
    // Taken anew after each resize, which may move the buffer.
    auto* data = reinterpret_cast<uint8_t*>(m.payload.data()) + have;
    if (auto err = ReadFull(in, std::span<uint8_t>(data, chunk))) {
      // A stream that ends exactly between two chunks looks like a plain end to ReadFull, but the
      // header has promised more, so it is reported as a cut message.
      return std::unexpected(base::Is(err, ErrEOF) ? ErrUnexpectedEOF : err);
    }
    have += chunk;
  }
  return m;
}

base::Result<Message> Read(ByteReader& in) { return ReadLimit(in, kMaxPayload); }

std::string Encode(const Hello& v) {
  std::string out;
  out.reserve(10 + std::min(v.name.size(), kMaxText));
  PutU32(out, v.width);
  PutU32(out, v.height);
  PutText(out, v.name);
  return out;
}

std::string Encode(const Frame& v) {
  std::string out;
  out.reserve(2 + 16 * v.rects.size() + 4 + v.data.size());
  // The caller keeps rects within 65535, since the loop below writes every rect whatever the count
  // says.
  PutU16(out, static_cast<uint16_t>(v.rects.size()));
  for (const Rect& r : v.rects) {
    PutU32(out, r.x);
    PutU32(out, r.y);
    PutU32(out, r.w);
    PutU32(out, r.h);
  }
  PutU32(out, v.raw);
  // Has no length of its own: it runs to the end of the payload.
  out.append(v.data);
  return out;
}

std::string Encode(const Cursor& v) {
  std::string out;
  // The cast keeps the two's complement bits, so -5 goes out as fb ff ff ff.
  PutU32(out, static_cast<uint32_t>(v.x));
  PutU32(out, static_cast<uint32_t>(v.y));
  out.push_back(v.visible ? 1 : 0);
  return out;
}

std::string Encode(std::string_view text) {
  std::string out;
  out.reserve(2 + std::min(text.size(), kMaxText));
  PutText(out, text);
  return out;
}

std::string Encode(const Mouse& v) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(v.x));
  PutU32(out, static_cast<uint32_t>(v.y));
  out.push_back(static_cast<char>(v.buttons));
  PutU16(out, static_cast<uint16_t>(v.wheel));
  PutU16(out, static_cast<uint16_t>(v.hwheel));
  return out;
}

std::string Encode(const Key& v) {
  std::string out;
  out.reserve(3 + std::min(v.code.size(), kMaxText));
  PutText(out, v.code);
  out.push_back(v.down ? 1 : 0);
  return out;
}

std::string Encode(const ViewSize& v) {
  std::string out;
  PutU32(out, v.width);
  PutU32(out, v.height);
  return out;
}

base::Result<Mouse> DecodeMouse(std::string_view p) {
  // 4 + 4 bytes of position, 1 of buttons and 2 + 2 of scroll.
  if (p.size() < 13) return std::unexpected(ErrShortMessage);
  Mouse m;
  m.x = static_cast<int32_t>(GetU32(p, 0));
  m.y = static_cast<int32_t>(GetU32(p, 4));
  m.buttons = static_cast<uint8_t>(p[8]);
  m.wheel = static_cast<int16_t>(GetU16(p, 9));
  m.hwheel = static_cast<int16_t>(GetU16(p, 11));
  return m;
}

base::Result<Key> DecodeKey(std::string_view p) {
  if (p.size() < 2) return std::unexpected(ErrShortMessage);
  size_t n = GetU16(p, 0);
  // The extra byte is the pressed state behind the code. With n = 2 the payload needs 5 bytes.
  if (p.size() < 2 + n + 1) return std::unexpected(ErrShortMessage);
  return Key{std::string(p.substr(2, n)), p[2 + n] == 1};
}

base::Result<ViewSize> DecodeViewSize(std::string_view p) {
  if (p.size() < 8) return std::unexpected(ErrShortMessage);
  return ViewSize{GetU32(p, 0), GetU32(p, 4)};
}

base::Result<std::string> DecodeText(std::string_view p) {
  if (p.size() < 2) return std::unexpected(ErrShortMessage);
  size_t n = GetU16(p, 0);
  if (p.size() < 2 + n) return std::unexpected(ErrShortMessage);
  return std::string(p.substr(2, n));
}

}  // namespace zarkel::remote

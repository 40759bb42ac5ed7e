// The remote-desktop messages: the loopback link between the service and
// the tray's agent, the service-to-service link on the viewer port and the
// viewer's WebSocket all carry them.
//
// A message is a 5-byte header (type, then the payload length as u32
// little-endian) and the payload. Integers in payloads are little-endian; a
// text is a u16 length and that many bytes of UTF-8, cut to 65535 bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/stream.h"

namespace zarkel::remote {

// Message types.
inline constexpr uint8_t kHello = 1;        // Hello, agent to viewer
inline constexpr uint8_t kFrame = 2;        // Frame, agent to viewer
inline constexpr uint8_t kCursor = 3;       // Cursor, agent to viewer
inline constexpr uint8_t kEnd = 4;          // text: why; any side
inline constexpr uint8_t kPing = 5;         // empty, viewer to agent
inline constexpr uint8_t kPong = 6;         // empty
inline constexpr uint8_t kViewerLabel = 7;  // text, first message to the agent
inline constexpr uint8_t kPINPrompt = 8;    // text
inline constexpr uint8_t kNotice = 9;       // text
inline constexpr uint8_t kMouse = 16;       // Mouse
inline constexpr uint8_t kKey = 17;         // Key
inline constexpr uint8_t kRefresh = 18;     // empty: send the whole screen
inline constexpr uint8_t kPINAnswer = 19;   // text
inline constexpr uint8_t kCtrlAltDel = 20;  // empty
inline constexpr uint8_t kViewSize = 21;    // ViewSize

inline constexpr size_t kHeaderSize = 5;

// Payload limits.
inline constexpr uint32_t kMaxPayload = 0xa000000;      // every writer; Read
inline constexpr uint32_t kMaxLabelPayload = 4096;      // the agent's first message
inline constexpr uint32_t kMaxViewerPayload = 0x10000;  // from the viewing side
inline constexpr uint32_t kMaxPINAnswerPayload = 1024;

// Write of a payload over kMaxPayload: "remote: message too large". A read
// over its limit matches it too (with its own text).
extern const base::Error ErrTooLarge;
// A payload shorter than its record: "remote: short message".
extern const base::Error ErrShortMessage;

struct Hello {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A screen update: the pixels of rects, in order, each w x h x 4 bytes of
// RGBA row by row, as one raw DEFLATE stream in data; raw is their size
// before compression.
struct Frame {
  std::vector<Rect> rects;  // at most 65535: the count is a u16
  uint32_t raw = 0;
  std::string data;
};

struct Cursor {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A pointer event: position on the shown screen, pressed buttons (bit 0
// primary, 1 secondary, 2 middle), scroll in units of 120 a notch (positive
// wheel is up, positive hwheel is right).
struct Mouse {
  int32_t x = 0;
  int32_t y = 0;
  uint8_t buttons = 0;
  int16_t wheel = 0;
  int16_t hwheel = 0;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};

// A key event; code is the web platform's physical key name ("KeyA").
struct Key {
  std::string code;
  bool down = false;
  friend bool operator==(const Key&, const Key&) = default;
};

struct ViewSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ViewSize&, const ViewSize&) = default;
};

struct Message {
  uint8_t type = 0;
  std::string payload;
};

// Writes whole messages to one stream on behalf of any number of threads.
// The stream must outlive the writer.
class Writer {
 public:
  explicit Writer(ByteWriter& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the header and then, when there is one, the payload, as two
  // writes that no other message comes between. A payload over kMaxPayload
  // is refused with ErrTooLarge before anything is written; a stream error
  // is returned as it is and may leave half a message behind, after which
  // the caller must end the session.
  base::Error Write(uint8_t type, std::string_view payload = {});

 private:
  std::mutex mu_;
  ByteWriter& out_;
};

// Reads one message whose payload is at most limit bytes. At the end of the
// stream before a header: ErrEOF; inside a message: ErrUnexpectedEOF. A
// longer payload fails with "remote: message of N bytes is too large"
// (matching ErrTooLarge) before any of it is read or allocated, leaving the
// stream out of step.
base::Result<Message> ReadLimit(ByteReader& in, uint32_t limit);
// ReadLimit with kMaxPayload.
base::Result<Message> Read(ByteReader& in);

// The payload of a value. Only the message records and texts have one, so
// any other type does not compile.
std::string Encode(const Hello& v);
std::string Encode(const Frame& v);
std::string Encode(const Cursor& v);
std::string Encode(std::string_view text);
std::string Encode(const Mouse& v);
std::string Encode(const Key& v);
std::string Encode(const ViewSize& v);

// Decoders read their fields from the start of the payload and ignore what
// follows; a payload too short for them gives ErrShortMessage. A key is
// down only when its last byte is 1.
base::Result<Mouse> DecodeMouse(std::string_view payload);
base::Result<Key> DecodeKey(std::string_view payload);
base::Result<ViewSize> DecodeViewSize(std::string_view payload);
base::Result<std::string> DecodeText(std::string_view payload);

}  // namespace zarkel::remote

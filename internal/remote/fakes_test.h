// Fakes shared by the remote package's tests: platform hooks that record
// what the agent did, a viewer on a socketpair, and log capture.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/remote/agent.h"

namespace zarkel::remote::fakes {

// Collects log lines from several threads. The callback keeps a pointer to this object, which must
// therefore outlive whatever logs through it.
class LogLines {
 public:
  base::Logf Logf() {
    return base::Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can look through it while other threads go on logging.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A screen in memory that a test changes while a session thread captures it; one mutex guards all
// its state, so a capture sees a poke or a resize entirely or not at all.
class FakeScreen final : public Screen {
 public:
  FakeScreen(uint32_t w, uint32_t h) { SetSize(w, h); }

  base::Error Capture(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    // Counted before the checks below, so failed captures also wake WaitCaptures.
    ++captures_;
    cv_.notify_all();
    if (capture_err_) return capture_err_;
    // After SetSize to another area, a buffer of the old size gets this error until the caller
    // allocates a new one.
    if (buf.size() != px_.size()) return base::NewError("fake: wrong buffer");
    std::copy(px_.begin(), px_.end(), buf.begin());
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return {};
  }
  remote::Cursor Cursor() override {
    std::lock_guard lock(mu_);
    return cursor_;
  }
  base::Result<ScreenSize> Size() override {
    std::lock_guard lock(mu_);
    if (size_err_) return std::unexpected(size_err_);
    return size_;
  }

  // Repaints the whole screen in one value, which also discards earlier pokes.
  void SetSize(uint32_t w, uint32_t h) {
    std::lock_guard lock(mu_);
    size_ = {w, h};
    px_.assign(size_t{w} * h * 4, 0x40);
  }
  void Poke(uint32_t x, uint32_t y) {
    std::lock_guard lock(mu_);
    // Inverts the pixel's first byte, 0x40 to 0xbf; a second poke of the same pixel puts it back.
    px_[(size_t{y} * size_.width + x) * 4] ^= 0xff;
  }
  void SetCursor(remote::Cursor c) {
    std::lock_guard lock(mu_);
    cursor_ = c;
  }
  // The error stays in force for later calls until an empty one replaces it. FailCapture works the
  // same way.
  void FailSize(base::Error e) {
    std::lock_guard lock(mu_);
    size_err_ = std::move(e);
  }
  void FailCapture(base::Error e) {
    std::lock_guard lock(mu_);
    capture_err_ = std::move(e);
  }
  int Captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }
  // n counts from the construction of the screen, not from this call, and the wait has no time
  // limit.
  void WaitCaptures(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return captures_ >= n; });
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ScreenSize size_;
  std::vector<uint8_t> px_;
  remote::Cursor cursor_{10, 20, true};
  base::Error size_err_, capture_err_;
  int captures_ = 0;
  int closes_ = 0;
};

struct MouseCall {
  remote::Mouse mouse;
  uint32_t width, height;
  friend bool operator==(const MouseCall&, const MouseCall&) = default;
};

// Records each key and mouse event and still reports an error for it, so tests run with input that
// fails throughout. Lock mu to read the fields while a session is running.
class FakeInput final : public Input {
 public:
  base::Error Key(const remote::Key& key) override {
    std::lock_guard lock(mu);
    keys.push_back(key);
    return base::NewError("fake: ignored");
  }
  base::Error Mouse(const remote::Mouse& m, uint32_t w, uint32_t h) override {
    std::lock_guard lock(mu);
    mice.push_back({m, w, h});
    return base::NewError("fake: ignored");
  }
  void Release() override {
    std::lock_guard lock(mu);
    ++releases;
  }
  std::mutex mu;
  std::vector<remote::Key> keys;
  std::vector<MouseCall> mice;
  int releases = 0;
};

// Fit records the request before it decides, so refused sizes are listed too. Widths above 5000
// are refused; any other request gets 1280 x 800, which lets a test tell the size granted from the
// size asked for.
class FakeDisplay final : public Display {
 public:
  base::Result<ScreenSize> Fit(uint32_t w, uint32_t h) override {
    std::lock_guard lock(mu);
    fits.push_back({w, h});
    if (w > 5000) return std::unexpected(base::NewError("no such mode"));
    return ScreenSize{1280, 800};
  }
  void Restore() override {
    std::lock_guard lock(mu);
    ++restores;
  }
  std::mutex mu;
  std::vector<ScreenSize> fits;
  int restores = 0;
};

// Gives an empty error for a success, so a test can compare the outcome without checking the
// result first.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// If the call fails, both ends stay -1 and the test is marked as failed but goes on.
inline std::array<int, 2> SocketPair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// The viewer's end of a socketpair; the other end is the agent's.
class Viewer {
 public:
  Viewer() : Viewer(SocketPair()) {}

  Message Next() {
    auto m = Read(stream_);
    EXPECT_TRUE(m) << m.error();
    // Type 0xff stands in for a message that could not be read, so the caller's own check of the
    // type fails too.
    return m ? *m : Message{0xff, ""};
  }
  void Send(uint8_t type, std::string_view payload = {}) {
    EXPECT_FALSE(writer_.Write(type, payload));
  }
  // A ping answered means every message sent before it was handled.
  void Sync() {
    // Reads exactly one message, so anything still queued ahead of the pong fails the check; read
    // expected messages first.
    Send(kPing);
    EXPECT_EQ(Next().type, kPong);
  }
  // The error of the next read: ErrEOF when the agent closed after its
  // last message.
  base::Error NextError() { return ErrOf(Read(stream_)); }
  // The stream and the writer use the same descriptor, so neither may be used after this.
  void HangUp() { fd_.Reset(); }
  // Skips the Writer's framing, for bytes that do not form a proper message.
  void SendRaw(std::string_view bytes) { EXPECT_FALSE(stream_.Write(bytes)); }

  // Owned here until a test moves it out to the agent's side.
  base::UniqueFD agent_end;

 private:
  explicit Viewer(std::array<int, 2> sv)
      : agent_end(sv[0]), fd_(sv[1]), stream_(sv[1]), writer_(stream_) {
    // A missing message fails the test instead of hanging it (with room
    // for a sanitizer build on a loaded machine).
    timeval tv{30, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  base::UniqueFD fd_;
  SocketStream stream_;
  Writer writer_;
};

inline std::string TextOf(const Message& m) {
  return DecodeText(m.payload).value_or("<malformed>");
}

// Little-endian, read from the highest byte down: 01 02 00 00 gives 0x0201 = 513. The caller must
// make sure that four bytes exist at that position.
inline uint32_t U32(std::string_view p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = v << 8 | uint8_t(p[at + i]);
  return v;
}

// The frame record in a frame message (its pixels stay compressed).
inline Frame FrameOf(const Message& m) {
  EXPECT_EQ(m.type, kFrame);
  std::string_view p = m.payload;
  Frame f;
  // Two bytes of count and four of raw size are the least a frame can have; anything shorter gives
  // an empty Frame.
  if (p.size() < 6) return f;
  size_t n = uint8_t(p[0]) | uint8_t(p[1]) << 8;
  size_t at = 2;
  for (size_t i = 0; i < n && at + 16 <= p.size(); ++i, at += 16) {
    f.rects.push_back({U32(p, at), U32(p, at + 4), U32(p, at + 8), U32(p, at + 12)});
  }
  f.raw = U32(p, at);
  f.data = p.substr(at + 4);
  return f;
}

inline std::vector<Rect> RectsOf(const Message& m) { return FrameOf(m).rects; }

}  // namespace zarkel::remote::fakes

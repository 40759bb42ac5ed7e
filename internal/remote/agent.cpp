/*
 * Runs one viewer's session on two threads: the caller's thread sends the hello and then, tick by
 * tick, changed pixels and pointer moves, while a reader thread applies what the viewer sends.
 * They meet in Shared and in the Writer, which the reader uses for pongs. If the reader ends
 * first, it stores its result and wakes the sender, which returns it. If the sender ends first,
 * its cleanup shuts the socket down, which ends a read blocked on it, and joins the reader.
 */
#include "internal/remote/agent.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/remote/differ.h"

namespace zarkel::remote {

namespace {

// What the sender and the reader of one session share.
struct Shared {
  std::atomic<bool> refresh{false};
  // The current screen size, for pointer events.
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  // Notified once, when the reader ends; result says why.
  base::Wake done;
  std::mutex mu;
  base::Error result;  // guarded by mu
};

// Applies the viewer's messages until the session ends; never touches the
// screen, only the input and the display.
void ReadLoop(const Agent& a, ByteReader& in, Writer& out, Shared& s) {
  // Stores the result before the wake-up, so the sender finds it set once it wakes.
  auto finish = [&s](base::Error err) {
    {
      std::lock_guard lock(s.mu);
      s.result = std::move(err);
    }
    s.done.Notify();
  };
  for (;;) {
    auto m = ReadLimit(in, kMaxViewerPayload);
    if (!m) return finish(base::Is(m.error(), ErrEOF) ? base::Error() : m.error());
    switch (m->type) {
      case kEnd:
        return finish({});
      case kPing:
        // A failed pong shows up as the sender's next write error.
        (void)out.Write(kPong);
        break;
      case kMouse:
        if (auto v = DecodeMouse(m->payload)) {
          (void)a.input->Mouse(*v, s.width.load(), s.height.load());
        }
        break;
      case kKey:
        if (auto v = DecodeKey(m->payload)) (void)a.input->Key(*v);
        break;
      case kRefresh:
        s.refresh.store(true);
        break;
      case kViewSize:
        if (auto v = DecodeViewSize(m->payload); v && a.display != nullptr) {
          // The new size is not announced from here: the sender sees it on a later tick and sends
          // a new hello.
          auto mode = a.display->Fit(v->width, v->height);
          if (!mode) {
            a.logf("remote desktop: screen size for a {}×{} viewer: {}", v->width, v->height,
                   mode.error());
          } else {
            a.logf("remote desktop: a {}×{} viewer; this screen is {}×{}", v->width, v->height,
                   mode->width, mode->height);
          }
        }
        break;
      default:
        break;
    }
  }
}

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

base::Duration FramePeriod(int fps) {
  if (fps < 1) fps = 20;
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(1)) / fps;
}

base::Error Agent::Serve(const base::Context& ctx, int conn) const {
  SocketStream stream(conn);
  std::optional<Writer> own;
  Writer& out = writer != nullptr ? *writer : own.emplace(stream);
  Shared shared;
  // Declared before cleanup, as are the stream and shared state it uses: destruction runs in
  // reverse, so the thread is joined while they still exist.
  std::thread reader;
  // Every way out. The reader is stopped before the display and the input
  // are given back, so that no key it injects outlives the release.
  OnExit cleanup{[&] {
    ::shutdown(conn, SHUT_RDWR);
    // Not joinable when the first size or hello failed, before the reader started.
    if (reader.joinable()) reader.join();
    if (display != nullptr) display->Restore();
    input->Release();
  }};

  auto size = screen->Size();
  if (!size) {
    (void)out.Write(kEnd, Encode("cannot read the screen: " + size.error().Message()));
    return size.error();
  }
  if (auto err = out.Write(kHello, Encode(Hello{size->width, size->height, name}))) return err;
  // Set before the reader starts, so that no pointer event is placed on a 0 x 0 screen.
  shared.width = size->width;
  shared.height = size->height;
  reader = std::thread([&] { ReadLoop(*this, stream, out, shared); });

  std::optional<Differ> differ;
  differ.emplace(size->width, size->height);
  std::vector<uint8_t> capture(static_cast<size_t>(size->width) * size->height * 4);
  base::Ticker ticker(clock != nullptr ? *clock : base::SystemClock(), FramePeriod(fps));
  std::optional<remote::Cursor> sent_cursor;
  for (;;) {
    switch (ticker.Wait(ctx, &shared.done)) {
      case base::WaitResult::Woken: {
        std::lock_guard lock(shared.mu);
        return shared.result;
      }
      case base::WaitResult::Canceled: {
        std::string text = "the session was ended on the PC";
        if (const auto* end = base::As<SessionEnd>(ctx.Err())) text = end->text;
        (void)out.Write(kEnd, Encode(text));
        return ctx.Err();
      }
      case base::WaitResult::Elapsed:
        break;
    }

    auto now = screen->Size();
    if (!now) {
      (void)out.Write(kEnd, Encode("cannot read the screen: " + now.error().Message()));
      return now.error();
    }
    // Differ and buffer must change together, since a capture of another length yields no frame.
    // Going from 100 x 70 to 64 x 32 shrinks the buffer from 28000 to 8192 bytes, and the fresh
    // differ sends the whole screen after the hello.
    if (*now != *size) {
      size = now;
      shared.width = size->width;
      shared.height = size->height;
      differ.emplace(size->width, size->height);
      capture.assign(static_cast<size_t>(size->width) * size->height * 4, 0);
      if (auto err = out.Write(kHello, Encode(Hello{size->width, size->height, name}))) return err;
    }
    // Reads and clears in one step, so a request arriving later waits for the next tick. If the
    // capture below fails, the differ stays reset and the next good one goes out whole.
    if (shared.refresh.exchange(false)) differ->Reset();
    if (auto err = screen->Capture(capture)) {
      logf("remote desktop: capture: {}", err);
      continue;
    }
    if (auto frame = differ->Update(capture)) {
      if (auto err = out.Write(kFrame, Encode(*frame))) return err;
    }
    remote::Cursor cursor = screen->Cursor();
    // Empty at first, so the first pointer is sent even if it never moves.
    if (sent_cursor != cursor) {
      if (auto err = out.Write(kCursor, Encode(cursor))) return err;
      sent_cursor = cursor;
    }
  }
}

}  // namespace zarkel::remote

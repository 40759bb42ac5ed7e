// The agent: shows this PC's screen to one viewer over one connection and
// applies the viewer's input. It runs in the signed-in user's session (in
// the tray program), behind the loopback host of host.h.
//
// The platform gives it three hooks: the screen (capture, pointer, size),
// the input (keys, pointer) and, where it can, the display (switching to a
// mode that suits the viewer). Platforms without them use the stubs at the
// end of this file, which refuse with ErrNoScreen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/remote/protocol.h"

namespace zarkel::remote {

struct ScreenSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

class Display {
 public:
  virtual ~Display() = default;
  // Switches the shown screen to the mode closest to a viewer's screen of
  // width x height device pixels and returns the mode chosen; 0 x 0 gives
  // the screen its own mode back.
  virtual base::Result<ScreenSize> Fit(uint32_t width, uint32_t height) = 0;
  // Gives the screen its own mode back.
  virtual void Restore() = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // Presses or releases a key.
  virtual base::Error Key(const remote::Key& key) = 0;
  // Moves the pointer to a position on a screen of width x height, presses
  // or releases buttons, scrolls.
  virtual base::Error Mouse(const remote::Mouse& mouse, uint32_t width, uint32_t height) = 0;
  // Releases every key and button still held.
  virtual void Release() = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Fills buf (width x height x 4 bytes of the current Size) with the
  // screen in the capture format of differ.h.
  virtual base::Error Capture(std::span<uint8_t> buf) = 0;
  virtual base::Error Close() = 0;
  // The pointer's position in screen pixels and whether it is shown.
  virtual remote::Cursor Cursor() = 0;
  virtual base::Result<ScreenSize> Size() = 0;
};

// Ending an agent's context with this error as the cause (CancelFunc::Cancel)
// makes the agent's end message carry its text instead of "the session was
// ended on the PC".
struct SessionEnd {
  std::string text;
  std::string Message() const { return text; }
};

// One session's sender. screen and input are required and must outlive
// Serve; display is optional.
struct Agent {
  std::string name;  // this PC's name, sent in every hello
  int fps = 0;       // frames a second; below 1 means 20
  Screen* screen = nullptr;
  Input* input = nullptr;
  Display* display = nullptr;
  base::Logf logf;
  // The connection's writer, shared with whoever else writes to it; made
  // over the connection when null.
  Writer* writer = nullptr;
  // Times the frames; the system clock when null.
  base::Clock* clock = nullptr;

  // Streams hello, then on every tick the changed screen and the moved
  // pointer, while a reader thread applies the viewer's messages (input,
  // ping, refresh, view size). Returns no error when the viewer ended the
  // session (end message or end of stream); the context's error, after an
  // end message, when ctx ends; else the failure that ended it (a write, the
  // screen size, a read). On return the connection is shut down both ways,
  // the display's own mode is back and held keys are released; the
  // descriptor itself stays the caller's to close.
  base::Error Serve(const base::Context& ctx, int conn) const;
};

// The time between two frames at fps frames a second.
base::Duration FramePeriod(int fps);

// Shows text on this PC's screen while a session lasts and returns the
// function that removes it. stop ends the session (the user clicked the
// notice); it may be called from any thread, at any time, more than once.
using ShowBannerFunc =
    std::function<std::function<void()>(const std::string& text, std::function<void()> stop)>;

// What a session needs from its platform. Empty hooks stand for this
// platform's own (NewScreen, NewInput, ShowBanner, NewDisplay); name and
// logf may be empty.
struct SessionHooks {
  std::function<std::string()> name;
  base::Logf logf;
  std::function<base::Result<std::unique_ptr<Screen>>()> new_screen;
  std::function<std::unique_ptr<Input>()> new_input;
  ShowBannerFunc show_banner;
  // May return null: no display switching.
  std::function<std::unique_ptr<Display>()> new_display;
  // The agent's clock; the system clock when null.
  base::Clock* clock = nullptr;
};

// Serves one session on a connection whose token was verified: reads the
// viewer label (first message, at most kMaxLabelPayload bytes, within
// label_timeout; anything else closes the connection without a word),
// opens the hooks (a screen that cannot open is answered with an end
// message saying why), shows the banner and runs an Agent until the
// session ends or ctx does. Closes conn before it returns.
void ServeSession(const base::Context& ctx, base::UniqueFD conn, const SessionHooks& hooks,
                  base::Duration label_timeout);

// This platform has no screen, input or display implementation.
// "remote desktop needs Windows on the PC being shown"
extern const base::Error ErrNoScreen;
// Always fails with ErrNoScreen.
base::Result<std::unique_ptr<Screen>> NewScreen();
// An input whose Key and Mouse fail with ErrNoScreen; Release does nothing.
std::unique_ptr<Input> NewInput();
// None.
std::unique_ptr<Display> NewDisplay();
// Shows nothing; the returned function does nothing.
std::function<void()> ShowBanner(const std::string& text, std::function<void()> stop);

}  // namespace zarkel::remote

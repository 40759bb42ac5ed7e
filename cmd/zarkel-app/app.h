// zarkel-app: a window around the app page that the service serves on the
// local API. The page reaches eight native functions through it; this header
// is everything of the program but the window itself, so tests drive it with
// a scripted desktop.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace zarkel::app {

inline constexpr std::string_view kDefaultLocalAPI = "127.0.0.1:41821";
inline constexpr std::string_view kTitle = "VELDOR Vrin";
inline constexpr int kWidth = 960;
inline constexpr int kHeight = 640;
// How long a copied secret stays on the clipboard.
inline constexpr base::Duration kClearAfter = std::chrono::seconds(30);

// The bindings in the order they are bound.
inline constexpr std::array<std::string_view, 8> kBindings = {
    "openExternal", "openRDP",      "pickFolder", "homeFolders",
    "setFullScreen", "quitApp",     "copySecret", "saveTextFile"};

// What the bindings need of the desktop. The window provides the real one;
// every call comes on the window's thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Hands an address to the system's opener; not waited for, failures
  // ignored.
  virtual void Open(const std::string& address) = 0;
  // A folder chooser; none when cancelled or failed.
  virtual std::optional<std::string> ChooseFolder(const std::string& title) = 0;
  // A save-file chooser that asks before replacing a file; none when
  // cancelled or failed.
  virtual std::optional<std::string> ChooseSaveFile(const std::string& suggested_name) = 0;
  // The clipboard's text; none when it holds none or cannot be read.
  virtual std::optional<std::string> ReadClipboard() = 0;
  virtual bool WriteClipboard(const std::string& text) = 0;
  // Runs fn on the window's thread after d.
  virtual void After(base::Duration d, std::function<void()> fn) = 0;
  // Ends the window's event loop.
  virtual void Quit() = 0;
};

// The eight native functions of the page.
class Bindings {
 public:
  // home: the user's home folder ("" when it cannot be told).
  Bindings(Desktop& desktop, std::string home);
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;
  ~Bindings();

  // Calls binding `name` with the page's argument list; the result is
  // null for bindings without one. No binding fails: a failure gives an
  // empty or false result. An unknown name gives null.
  base::json::Value Call(std::string_view name, const base::json::Value& args);

  // Empties the clipboard when it still holds a secret this window copied
  // (the window is about to close, so no timer would clear it later).
  void ClearSecrets();

 private:
  void openExternal(const std::string& address);
  void openRDP(const std::string& address);
  std::string pickFolder(const std::string& title);
  base::json::Value homeFolders();
  bool copySecret(const std::string& text);
  bool saveTextFile(const std::string& name, const std::string& text);

  Desktop& desktop_;
  std::string home_;
  // The secrets copied and not yet cleared. Shared with the clearing
  // timers, which may outlive this object in the event loop.
  struct Copied;
  std::shared_ptr<Copied> copied_;
};

// True when the address may be handed to the system's opener: it begins
// with "https://", "http://" or "rdp://".
bool Openable(std::string_view address);

// Writes text to path through a temporary file beside it that is renamed
// over it: a new file gets mode 0600, an existing one keeps its mode.
base::Error WriteTextFile(const std::string& path, std::string_view text);

// Waits for the local API: up to 10 dials of 1 s each, 500 ms apart. dial
// answers whether one connection could be made. Returns the number of
// dials made; the caller goes on either way.
int WaitForService(const base::Context& ctx, base::Clock& clock,
                   const std::function<bool(base::Duration)>& dial);

// The page's address for a local API address.
std::string PageURL(std::string_view local_api);
// The page's origin ("http://" + address), which alone may call bindings
// and navigate inside the window.
std::string PageOrigin(std::string_view local_api);
// True when url belongs to origin (same scheme, host and port).
bool SameOrigin(std::string_view url, std::string_view origin);

// The script put into the page before it runs: a global function per
// binding that posts its arguments and resolves with the answer.
std::string BindingScript();

}  // namespace zarkel::app

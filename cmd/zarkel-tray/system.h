// The tray's session services: one tray per user, autostart at sign-in, the
// installer's server setting, and starting the app window or the browser.
// The macOS forms (launch agent, `open`, the app bundle) are written as
// designed and tested with a recorded runner; Linux uses an XDG autostart
// entry and xdg-open.
#pragma once

#include <string>
#include <string_view>

#include "cmd/zarkel-tray/tray.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace zarkel::tray {

// The label of the tray's launch agent and autostart entry (a setting of the
// build).
#ifndef ZARKEL_TRAY_LABEL
#define ZARKEL_TRAY_LABEL "com.veldorvrin.tray"
#endif
inline constexpr std::string_view kLabel = ZARKEL_TRAY_LABEL;

// "&", "<", ">" and '"' as XML entities; nothing else.
std::string xmlEscape(std::string_view text);

// The launch agent's property list for the program at `program`.
std::string agentPlist(std::string_view label, std::string_view program);

// The XDG autostart entry for the program at `program`; `hidden` writes an
// entry that switches off a system-wide one of the same name.
std::string desktopEntry(std::string_view program, bool hidden);
// A path as a desktop entry's Exec argument: quoted, with the characters
// that entries reserve escaped.
std::string execQuote(std::string_view path);

// The installer's control-server setting, trimmed; empty when unreadable.
std::string installedServerURL(const std::string& path);

// This program's absolute path; empty when the system cannot tell it.
std::string ownPath();

// Where the app window program may be, in order: inside the app bundle,
// then beside the tray.
std::vector<std::string> appCandidates(const std::string& own_path);

// Starts argv detached and reaps it on a thread of its own; false when it
// could not start.
bool startReaped(const std::vector<std::string>& argv);

// The system services of this platform; home is the user's home folder.
struct SystemOptions {
  std::string home;
  std::string own_path;
  // macOS: launchctl is run through it; the user's numeric id.
  base::Runner* runner = nullptr;
  unsigned uid = 0;
  // Linux: the folder of system-wide autostart entries.
  std::string system_autostart = "/etc/xdg/autostart";
};

// The launch agent in ~/Library/LaunchAgents (macOS).
std::unique_ptr<System> NewLaunchdSystem(SystemOptions options);
// The XDG autostart entry in ~/.config/autostart (Linux).
std::unique_ptr<System> NewXDGSystem(SystemOptions options);

}  // namespace zarkel::tray

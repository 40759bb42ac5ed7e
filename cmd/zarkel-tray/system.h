// The tray's session services: one tray per user, autostart at sign-in, the
// installer's server setting, and starting the app window or the browser.
// The macOS forms (launch agent, `open`, the app bundle) are written as
// designed and tested with a recorded runner; Linux uses an XDG autostart
// entry and xdg-open.
#pragma once

#include <optional>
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

// The icons, built into the program: connected.png, connecting.png and
// disconnected.png; empty for another name.
std::string_view Embedded(std::string_view name);
// The folder of the user's own where the panel reads the icons: in the
// session's runtime folder, which the user can always write (else in
// tmp_dir, else in /tmp), never in the state folder.
std::string IconDir(const std::string& runtime_dir, const std::string& tmp_dir, unsigned uid);
// Writes the icons into dir, making it (0700) and its parent, which must be
// a folder of this user's alone.
base::Error WriteIcons(const std::string& dir);
// One tray per user: the lock on "menubar.lock" in the state folder, or,
// when the state folder cannot hold it, in the folder above icon_dir (the
// user's own in the runtime folder). As base::LockInstance: the held
// descriptor, nullopt when another tray holds it, -1 when no lock could be
// made (the tray runs unprotected).
std::optional<int> LockTray(const std::string& state_dir, const std::string& icon_dir);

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

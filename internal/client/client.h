// The background service's core (package client).
#pragma once

#include <string>

#include "internal/client/config.h"   // IWYU pragma: export
#include "internal/client/records.h"  // IWYU pragma: export
#include "internal/client/state.h"    // IWYU pragma: export

namespace zarkel::client {

// The state folder: ZARKEL_STATE_DIR when set and not empty; otherwise the
// system folder for root and the user's own folder under $HOME for everyone
// else (a relative path when there is no home folder).
//   macOS: "/Library/Application Support/Veldor Vrin", "~/Library/Application Support/Veldor Vrin"
//   Linux: "/var/lib/veldor-vrin", "~/.local/share/veldor-vrin"
std::string DefaultStateDir();

}  // namespace zarkel::client

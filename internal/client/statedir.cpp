/*
 * Picks the default state folder: a non-empty ZARKEL_STATE_DIR wins, then the system path for
 * effective user root, then a per-user path under HOME.
 */
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/client/client.h"

namespace zarkel::client {

namespace {

#ifdef __APPLE__
constexpr const char* kSystemStateDir = "/Library/Application Support/Veldor Vrin";
constexpr const char* kUserStateDir = "Library/Application Support/Veldor Vrin";
#else
constexpr const char* kSystemStateDir = "/var/lib/veldor-vrin";
constexpr const char* kUserStateDir = ".local/share/veldor-vrin";
#endif

}  // namespace

std::string DefaultStateDir() {
  const char* env = std::getenv("ZARKEL_STATE_DIR");
  if (env && *env) return env;
  if (geteuid() == 0) return kSystemStateDir;
  const char* home = std::getenv("HOME");
  // With HOME unset or empty the path stays relative, so it resolves against the process's working
  // directory.
  if (!home || !*home) return kUserStateDir;
  return base::JoinPath(home, kUserStateDir);
}

}  // namespace zarkel::client

/*
 * Builds the engine for the platform being compiled, with its state in an "antivirus" folder below
 * the given folder or, when that is empty, below the platform's default.
 */
#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/clam_engine.h"
#include "internal/antivirus/mac_engine.h"
#include "internal/base/files.h"

namespace zarkel::antivirus {

std::unique_ptr<Engine> Default(const std::string& folder,
                                std::optional<std::string> definitions_mirror) {
#ifdef __APPLE__
  std::string state = folder.empty() ? "/Library/Application Support/VeldorVrin" : folder;
  return std::make_unique<MacEngine>(DefaultMacOptions(base::JoinPath(state, "antivirus")));
#else
  std::string state = folder.empty() ? "/var/lib/veldor-vrin" : folder;
  ClamEngineOptions options;
  // A folder of "/srv/x" puts the engine's files in "/srv/x/antivirus".
  options.dir = base::JoinPath(state, "antivirus");
  options.definitions_mirror = std::move(definitions_mirror);
  return std::make_unique<ClamEngine>(std::move(options));
#endif
}

}  // namespace zarkel::antivirus

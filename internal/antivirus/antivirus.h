// The antivirus package's door: the engine interface and assessment
// (engine.h), the command-line scanner (clam.h), and the engine of this
// platform.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/engine.h"

namespace zarkel::antivirus {

// The engine of this platform, over the folder "antivirus" inside folder
// (the service's state folder; empty: the platform's default state folder).
// On macOS the macOS engine; elsewhere the command-line scanner alone.
// Nothing runs and nothing is written until the engine is used.
std::unique_ptr<Engine> Default(const std::string& folder,
                                std::optional<std::string> definitions_mirror = std::nullopt);

}  // namespace zarkel::antivirus

// The program's version.
#pragma once

#include <string_view>

namespace zarkel {

// The version text, read from the VERSION file at build time with the white
// space around it removed ("1.2.23"). Every registration and poll carries it.
extern const std::string_view Version;

}  // namespace zarkel

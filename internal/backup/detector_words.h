// The word lists of the ransomware detector and the name helpers built on
// them. Internal to the backup package.
#pragma once

#include <string>
#include <string_view>

namespace zarkel::backup {

// The extension of a file name from its last dot, dot included ("" without
// one), and the name without it.
std::string_view nameExt(std::string_view name);
std::string_view nameStem(std::string_view name);
std::string asciiLower(std::string_view s);

// Whether ext (with its dot, any case; "" for none) is one a ransom note
// may have.
bool noteExt(std::string_view ext);
// Whether ext (lower case, no dot) is one ransomware gives files.
bool ransomExt(std::string_view ext);

}  // namespace zarkel::backup

// The vault files built into the program (generated at build time).
#pragma once

#include <string_view>
#include <vector>

namespace zarkel::vaultjs {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace zarkel::vaultjs

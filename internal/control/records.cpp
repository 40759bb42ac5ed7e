/*
 * Picks an update manifest's installer by exact, case-sensitive word; any other word gives none.
 */
#include "internal/control/records.h"

namespace zarkel::control {

std::optional<UpdateFile> UpdateManifest::ForOS(std::string_view os) const {
  if (os == "windows") return Windows;
  if (os == "darwin") return Mac;
  if (os == "linux") return Linux;
  return std::nullopt;
}

}  // namespace zarkel::control

// Self-update: the rules of the updater that stand on their own (version
// comparison, file names of the download, the installer's command line).
// The updater itself is part of the Daemon (update.cpp, update_download.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/control/records.h"

namespace zarkel::client {

// The three numbers of a version text: white space and one leading "v"
// removed, split at "." into at most three parts (the third keeps further
// dots), each part trimmed of non-digits at both ends and read as a decimal
// number (0 when that fails); missing parts are 0.
std::array<int64_t, 3> versionParts(std::string_view version);
// a is a later version than b.
bool newerVersion(std::string_view a, std::string_view b);

// The file name of the installer package for a manifest file name: its last
// path element when that ends in ".pkg" (any case), else "VeldorVrin.pkg".
std::string packageName(std::string_view file);
// The partial download of a package, tied to the expected digest.
std::string partPath(std::string_view package_path, std::string_view sha256);
// The start of a Content-Range value "bytes N-M/T"; -1 when it has none.
int64_t rangeStart(std::string_view content_range);
// The reason of a download error as the user reads it.
std::string downloadWhy(const base::Error& err);
// Lower-case hex SHA-256 of a file and the bytes read.
base::Result<std::pair<std::string, int64_t>> hashFile(const std::string& path);
// "'" + path + "'" with every "'" written as '\''.
std::string shellQuote(std::string_view s);

// Where an update may come from: https, or http to a loopback host (test
// servers); the error names the address.
base::Error checkUpdateURL(std::string_view url);

// The system's package installer, started two seconds after the service
// hands over and appending its report to install.log beside the package.
struct Installer {
  // The operating-system word of this build ("darwin", "linux").
  std::string os;
  // Installing packages is offered on this system.
  bool supported = false;
  // Runs the installer; tests record what it is asked.
  base::Runner* runner = nullptr;

  // The command that installs the package (macOS).
  static base::Command Command(const std::string& package_path);
  // The installer of this build.
  static Installer ForThisSystem();
};

// The body of POST /update/auto.
struct AutoUpdateRequest {
  bool Auto = false;
};

}  // namespace zarkel::client

namespace zarkel::base::json {
template <>
struct Record<zarkel::client::AutoUpdateRequest> {
  using R = zarkel::client::AutoUpdateRequest;
  static constexpr std::string_view name = "AutoUpdateRequest";
  static constexpr auto fields = std::tuple(F("auto", &R::Auto));
};
}  // namespace zarkel::base::json

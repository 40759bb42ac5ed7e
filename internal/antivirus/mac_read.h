// Reading the answers of macOS's security tools and turning them into a
// reading with its fixed list of checks. Pure functions: the tools are run
// by the engine (mac_engine.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/engine.h"

namespace zarkel::antivirus {

// A switch whose state a tool may fail to tell.
enum class Switch { kUnknown, kOn, kOff };

struct XProtectVersion {
  std::string version;  // empty: undetermined
  Time installed;
};

// One recommended macOS update.
struct MacUpdate {
  std::string Name;
  std::string Key;
  Time Offered;  // first offered; zero when the preferences do not say

  friend bool operator==(const MacUpdate&, const MacUpdate&) = default;
};

struct SoftwareUpdatePrefs {
  Switch config_data = Switch::kUnknown;  // automatic install of security data
  Switch critical = Switch::kUnknown;     // automatic install of critical updates
  Time last_check;                        // last successful check
  std::vector<MacUpdate> updates;
};

struct ScanLog {
  Time last;                    // latest background scan; zero when none read
  std::vector<Threat> threats;  // newest first
};

XProtectVersion ParseXProtectVersion(std::string_view out);
Switch ParseXProtectStatus(std::string_view out);
Switch ParseGatekeeper(std::string_view out);
// "on", "off", "custom" or empty.
std::string ParseSIP(std::string_view out);
Switch ParseFileVault(std::string_view out);
Switch ParseFirewall(std::string_view out);
// The first number of three or more digits standing alone; empty if none.
std::string ParseXProtectCheck(std::string_view out);
SoftwareUpdatePrefs ParseSoftwareUpdate(std::string_view plist);
ScanLog ParseScanLog(std::string_view out);

// The text between the first <tag> and </tag> after <key>key</key>.
std::string Section(std::string_view doc, std::string_view key, std::string_view tag);
// The five XML entities replaced.
std::string Unxml(std::string_view s);
// Whether offered is a newer XProtect version than installed.
bool NewerVersion(std::string_view offered, std::string_view installed);

// The raw readings of one reading of the Mac's protection.
struct MacFacts {
  XProtectVersion xprotect;
  std::string offered;
  Switch bg_scans = Switch::kUnknown;
  Switch gatekeeper = Switch::kUnknown;
  std::string sip;
  Switch filevault = Switch::kUnknown;
  Switch firewall = Switch::kUnknown;
  SoftwareUpdatePrefs updates;
  Time last_bg_scan;
  std::vector<Threat> xprotect_found;
  bool scanner = false;
  ClamVersion clam;
  Time quick, full;
  std::vector<Threat> clam_found;
};

// The reading made of the facts at now (Can is left to the engine).
antivirus::Status MacStatus(const MacFacts& facts, Time now);

}  // namespace zarkel::antivirus

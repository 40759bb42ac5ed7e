// The reading of the Mac's protection and its fixed list of checks.
#include <algorithm>
#include <chrono>

#include "internal/antivirus/mac_read.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;
using control::AVCheck;

constexpr char kMacEngine[] = "macOS built-in protection";

// The first matching case decides the single row returned. due is set to true when a newer version
// is offered and is never cleared here, so the caller has to start it at false.
AVCheck XProtectCheck(const MacFacts& f, bool& due) {
  if (f.xprotect.version.empty()) {
    return {"xprotect", "Malware definitions", "warn", "Unknown",
            "Vrin Antivirus could not read this Mac's malware definitions (XProtect)."};
  }
  // An empty f.offered means there is nothing to compare with, so the installed version then
  // counts as current.
  if (!f.offered.empty() && NewerVersion(f.offered, f.xprotect.version)) {
    due = true;
    return {"xprotect", "Malware definitions", "warn", "Update waiting",
            "Newer malware definitions (" + f.offered + ") are waiting; this Mac has " +
                f.xprotect.version + "."};
  }
  return {"xprotect", "Malware definitions", "ok", "Current", ""};
}

AVCheck ScansCheck(const MacFacts& f, Time now) {
  switch (f.bg_scans) {
    case Switch::kUnknown:
      return {"scans", "Malware scans", "info", "Unknown", ""};
    case Switch::kOff:
      return {"scans", "Malware scans", "bad", "Off",
              "macOS's background malware scans are switched off."};
    case Switch::kOn:
      break;
  }
  // A zero time means no scan date is known, and the test skips it so that no age is worked out
  // from it; the row then stays "On". The limit is strict: a scan exactly 7 days old still passes,
  // one from 8 days ago gives the warning.
  if (!f.last_bg_scan.IsZero() && now.Sub(f.last_bg_scan) > Duration(7 * 24h)) {
    return {"scans", "Malware scans", "warn", "On",
            "macOS has not run a background malware scan for " + Days(now.Sub(f.last_bg_scan)) +
                ". They run while the Mac is on and idle."};
  }
  return {"scans", "Malware scans", "ok", "On", ""};
}

std::string WaitingText(size_t n) { return std::to_string(n) + " waiting"; }

// Returns one row, so the order of the tests is their priority: a switched-off setting hides a
// waiting update, and a long wait hides a stale check. A switch that is kUnknown matches neither
// kOff test and is passed over without a warning.
AVCheck UpdatesCheck(const SoftwareUpdatePrefs& u, Time now) {
  const std::string settings =
      "Switch on \"Install Security Responses and system files\" in System Settings, General, "
      "Software Update.";
  if (u.config_data == Switch::kOff) {
    return {
        "updates", "Security updates", "bad", "Automatic: off",
        "Automatic security updates are off, so malware definitions stop arriving. " + settings};
  }
  if (u.critical == Switch::kOff) {
    return {"updates", "Security updates", "warn", "Automatic: off",
            "Security responses do not install by themselves. " + settings};
  }
  // Finds the update offered earliest. Entries without an offer date cannot be aged and are
  // skipped, but WaitingText still counts them. The pointer refers into u.updates, which stays
  // unchanged while it is used.
  const MacUpdate* oldest = nullptr;
  for (const auto& up : u.updates) {
    if (up.Offered.IsZero()) continue;
    if (oldest == nullptr || up.Offered.Before(oldest->Offered)) oldest = &up;
  }
  // With updates offered 20 and 5 days ago and a third without a date, oldest is the 20-day one:
  // the row reads "3 waiting" and its text names that update. At exactly 14 days there is no
  // warning yet.
  if (oldest != nullptr && now.Sub(oldest->Offered) > Duration(14 * 24h)) {
    return {"updates", "Security updates", "warn", WaitingText(u.updates.size()),
            oldest->Name + " has been waiting to be installed for " +
                Days(now.Sub(oldest->Offered)) + "."};
  }
  // Comes before the plain waiting row, so a list last refreshed more than 21 days ago is reported
  // as not checked even when it holds recent updates.
  if (!u.last_check.IsZero() && now.Sub(u.last_check) > Duration(21 * 24h)) {
    return {
        "updates", "Security updates", "warn", "Not checked",
        "This Mac has not looked for software updates for " + Days(now.Sub(u.last_check)) + "."};
  }
  // What is left here is updates offered within 14 days or without a date, which are shown as a
  // count but not as a problem.
  if (!u.updates.empty())
    return {"updates", "Security updates", "ok", WaitingText(u.updates.size()), ""};
  return {"updates", "Security updates", "ok", "Up to date", ""};
}

}  // namespace

// Copies the facts into the status, then appends the checks in a fixed order. A switch that could
// not be read mostly adds no row, while definitions, scans and updates always add exactly one.
antivirus::Status MacStatus(const MacFacts& f, Time now) {
  antivirus::Status s;
  s.Available = true;
  s.Engine = kMacEngine;
  s.SigVersion = f.xprotect.version;
  s.SigUpdated = f.xprotect.installed;
  s.QuickScan = f.quick;
  s.FullScan = f.full;
  s.Threats = f.xprotect_found;
  s.Threats.insert(s.Threats.end(), f.clam_found.begin(), f.clam_found.end());
  // Newest first. The sort is stable, so findings with equal times keep the order they were joined
  // in, the xprotect_found ones before the clam_found ones.
  std::stable_sort(s.Threats.begin(), s.Threats.end(),
                   [](const Threat& a, const Threat& b) { return a.Detected.After(b.Detected); });
  // Only a definite kOff on either switch makes this false; kUnknown counts as on, so a failed
  // reading does not report protection as missing.
  s.RealTime = f.gatekeeper != Switch::kOff && f.bg_scans != Switch::kOff;

  bool due = false;
  s.Checks.push_back(XProtectCheck(f, due));
  s.Checks.push_back(ScansCheck(f, now));
  // This row depends on the date alone, so it also appears beside a scans row that says "Off".
  if (!f.last_bg_scan.IsZero()) {
    s.Checks.push_back(
        {"bgscan", "Last background scan", "info", AgoShort(now.Sub(f.last_bg_scan)), ""});
  }
  if (f.gatekeeper == Switch::kOn) s.Checks.push_back({"gatekeeper", "Gatekeeper", "ok", "On", ""});
  if (f.gatekeeper == Switch::kOff) {
    s.Checks.push_back({"gatekeeper", "Gatekeeper", "bad", "Off",
                        "Gatekeeper is off, so apps that Apple has not checked can run. Switch it "
                        "back on in System Settings, Privacy & Security."});
  }
  const std::string recovery =
      "from Recovery: restart holding the power button, open Terminal and run csrutil enable.";
  // Any other value of f.sip, an empty one included, adds no row.
  if (f.sip == "on") {
    s.Checks.push_back({"sip", "System Integrity Protection", "ok", "On", ""});
  } else if (f.sip == "off") {
    s.Checks.push_back({"sip", "System Integrity Protection", "bad", "Off",
                        "System Integrity Protection is off, so malware could change macOS "
                        "itself. Switch it on " +
                            recovery});
  } else if (f.sip == "custom") {
    s.Checks.push_back(
        {"sip", "System Integrity Protection", "warn", "Partly off",
         "System Integrity Protection is partly off. Switch it fully on " + recovery});
  }
  if (f.filevault == Switch::kOn)
    s.Checks.push_back({"filevault", "Disk encryption", "ok", "On", ""});
  if (f.filevault == Switch::kOff) {
    s.Checks.push_back({"filevault", "Disk encryption", "warn", "Off",
                        "FileVault is off, so the files on this Mac can be read if it is lost or "
                        "stolen. Switch it on in System Settings, Privacy & Security."});
  }
  if (f.firewall == Switch::kOn) s.Checks.push_back({"firewall", "Firewall", "ok", "On", ""});
  if (f.firewall == Switch::kOff) {
    s.Checks.push_back({"firewall", "Firewall", "warn", "Off",
                        "The firewall is off. Vrin Antivirus can switch it on."});
  }
  s.Checks.push_back(UpdatesCheck(f.updates, now));
  // ClamChecks runs with or without a scanner and its rows are appended either way, but its due
  // flag counts only when f.scanner is set. The result is true when either kind of definitions is
  // due.
  auto [clam_checks, clam_due] = ClamChecks(f.scanner, f.clam, now);
  s.Checks.insert(s.Checks.end(), clam_checks.begin(), clam_checks.end());
  if (f.scanner) due = due || clam_due;
  // Asked after the scan fields of s are filled. A zero time adds no row, so no age is worked out
  // from a missing date.
  Time last = s.LastScan();
  if (f.scanner && !last.IsZero()) {
    s.Checks.push_back({"scanned", "Last scan", "info", AgoShort(now.Sub(last)), ""});
  }
  s.UpdateDue = due;
  return s;
}

}  // namespace zarkel::antivirus

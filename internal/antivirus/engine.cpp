/*
 * Ties the action words to their labels, time limits and engine calls, and puts raw readings into
 * words. Labels and limits come from one constant table, while Run has its own chain of
 * comparisons, so a new word may need both. Optional abilities are found by dynamic_cast, so an
 * engine without one gets a plain default. The functions keep no state between calls.
 */
#include "internal/antivirus/engine.h"

#include <chrono>

#include "internal/base/text.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

struct ActionInfo {
  std::string_view word;
  std::string_view label;
  Duration limit;
};

constexpr ActionInfo kActions[] = {
    {"quick", "Quick scan", 4h},
    {"full", "Full scan", 24h},
    {"folder", "Folder scan", 4h},
    {"remove", "Removing threats", 30min},
    {"update", "Update", 30min},
    {"install", "Installing the virus scanner", 1h},
    {"firewall", "Switching on the firewall", 2min},
    {"realtime", "Switching on real-time protection", 2min},
};

// The pointer leads into the constant table, so it stays valid after the call.
const ActionInfo* FindAction(std::string_view word) {
  for (const auto& a : kActions) {
    if (a.word == word) return &a;
  }
  return nullptr;
}

}  // namespace

bool Status::Passive() const { return Contains(base::ToLower(Mode), "passive"); }

std::string Status::Other() const {
  for (const auto& p : Others) {
    if (!p.Enabled) continue;
    std::string lower = base::ToLower(p.Name);
    // The system's own defender is passed over even when enabled, so a later enabled product can
    // still be returned.
    if (Contains(lower, "windows defender") || Contains(lower, "microsoft defender")) continue;
    return p.Name;
  }
  return "";
}

bool Status::Primary() const { return Available && !Passive() && (Antivirus || Other().empty()); }

// FullScan must be strictly later to win; equal times give QuickScan.
Time Status::LastScan() const { return FullScan.After(QuickScan) ? FullScan : QuickScan; }

bool Can(Engine* engine, std::string_view action) {
  // dynamic_cast of a null pointer gives null, so a null engine ends in false here.
  auto* capable = dynamic_cast<Capable*>(engine);
  if (capable == nullptr) return false;
  for (const auto& word : capable->Can()) {
    if (word == action) return true;
  }
  return false;
}

std::string NameOf(Engine* engine) {
  auto* named = dynamic_cast<Named*>(engine);
  return named ? named->Name() : "";
}

std::string ScannerName(Engine* engine) {
  if (auto* s = dynamic_cast<HasScanner*>(engine)) return s->ScannerName();
  return NameOf(engine);
}

std::string ActionName(std::string_view action) {
  const ActionInfo* a = FindAction(action);
  return std::string(a ? a->label : action);
}

Duration Timeout(std::string_view action) {
  const ActionInfo* a = FindAction(action);
  return a ? a->limit : Duration(2min);
}

base::Error Run(const base::Context& ctx, Engine& engine, std::string_view action,
                const std::string& path) {
  if (action == "quick" || action == "full" || action == "folder") {
    // Blank is judged on the trimmed text; the engine gets the path as given, spaces included.
    if (action == "folder" && base::TrimSpace(path).empty()) {
      return base::NewError("choose a folder to scan");
    }
    return engine.Scan(ctx, action, path);
  }
  if (action == "remove") return engine.RemoveThreats(ctx);
  if (action == "update") return engine.Update(ctx);
  if (action == "realtime") return engine.EnableRealTime(ctx);
  // Words not matched above go to an engine that is a Doer, known or not; the error below is for
  // engines that are not.
  if (auto* doer = dynamic_cast<Doer*>(&engine)) return doer->Do(ctx, action);
  return base::Errorf("unknown antivirus action {}", base::Quote(action));
}

std::string StatusName(int status_id) {
  switch (status_id) {
    case kDetected:
      return "Detected";
    case kCleaned:
      return "Cleaned";
    case kQuarantined:
      return "Quarantined";
    case kRemoved:
      return "Removed";
    case kAllowed:
      return "Allowed";
    case kBlocked:
      return "Blocked";
    case kQuarantineFailed:
      return "Quarantine failed";
    case kRemovalFailed:
      return "Removal failed";
    case kAllowFailed:
      return "Allow failed";
    case kAbandoned:
      return "Abandoned";
    case kBlockingFailed:
      return "Blocking failed";
    default:
      return "Unknown";
  }
}

std::string SeverityName(int severity) {
  switch (severity) {
    case 1:
      return "Low";
    case 2:
      return "Moderate";
    case 4:
      return "High";
    case 5:
      return "Severe";
    default:
      return "Unknown";
  }
}

bool ThreatActive(const Threat& t) {
  // A known StatusID outweighs the flag: kRemoved with Active set gives false. Failed outcomes
  // count as active because the threat was not dealt with.
  switch (t.StatusID) {
    case kDetected:
    case kQuarantineFailed:
    case kRemovalFailed:
    case kAllowFailed:
    case kAbandoned:
    case kBlockingFailed:
      return true;
    case kCleaned:
    case kQuarantined:
    case kRemoved:
    case kAllowed:
    case kBlocked:
      return false;
    default:
      return t.Active;
  }
}

std::string Resource(const std::vector<std::string>& resources) {
  for (std::string_view r : resources) {
    size_t sep = r.find(":_");
    // For "file:_/tmp/a" sep is 4 and six characters go, leaving "/tmp/a". A separator at 0 or
    // beyond 19 is taken as part of the location, so the text stays whole.
    if (sep != std::string_view::npos && sep >= 1 && sep <= 19) r.remove_prefix(sep + 2);
    r = base::TrimSpace(r);
    if (!r.empty()) return std::string(r);
  }
  return "";
}

std::string Plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string Days(Duration d) {
  // Both steps round towards zero: 47h gives 1, and -5h gives 0, so "less than a day".
  int64_t days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  return days > 0 ? Plural(days, "day") : "less than a day";
}

}  // namespace zarkel::antivirus

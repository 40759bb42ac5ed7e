/*
 * Turns one reading of the antivirus engine into the report sent on, without changing the reading.
 * Findings are ordered newest first, counted and cut to the report's limit; then the engine's
 * availability, the active count and the checks are sorted into risks and lesser warnings, which
 * decide the level and the reasons.
 */
#include <algorithm>
#include <set>

#include "internal/antivirus/engine.h"

namespace zarkel::antivirus {
namespace {

// The report names at most this many findings; the count covers all.
constexpr size_t kReportThreats = 10;

control::AVThreat ToReport(const Threat& t) {
  control::AVThreat out;
  // The detection time keeps two findings of one threat apart, as in 7@100 and 7@200.
  out.ID = fmt::format("{}@{}", t.ID, t.Detected.Unix());
  out.Name = t.Name.empty() ? "Threat " + t.ID : t.Name;
  out.Severity = SeverityName(t.Severity);
  out.File = Resource(t.Resources);
  out.Time = t.Detected.UTC();
  out.Status = StatusName(t.StatusID);
  out.Active = ThreatActive(t);
  return out;
}

}  // namespace

control::AVReport Assess(const antivirus::Status& reading, Time now) {
  control::AVReport r;
  r.Engine = reading.Engine;
  r.RealTime = reading.RealTime;
  r.SigVersion = reading.SigVersion;
  r.SigUpdated = reading.SigUpdated;
  r.QuickScan = reading.QuickScan;
  r.FullScan = reading.FullScan;
  r.Checks = reading.Checks;
  r.Can = reading.Can;
  r.Checked = now.UTC();

  std::vector<Threat> threats = reading.Threats;
  // Findings with equal times keep the reading's order, so the cut below is repeatable.
  std::stable_sort(threats.begin(), threats.end(),
                   [](const Threat& a, const Threat& b) { return a.Detected.After(b.Detected); });
  std::set<std::string> active;
  for (const auto& t : threats) {
    // Counts distinct IDs over all findings, before the cut: active entries 7, 7 and 9 give 2.
    if (ThreatActive(t)) active.insert(t.ID);
  }
  r.Active = static_cast<int64_t>(active.size());
  for (size_t i = 0; i < threats.size() && i < kReportThreats; ++i) {
    r.Threats.push_back(ToReport(threats[i]));
  }

  std::vector<std::string> risk, attention;
  if (!reading.Available) {
    std::string text = "Vrin Antivirus could not read this device's protection.";
    if (!reading.Error.empty()) text += " (" + reading.Error + ")";
    attention.push_back(std::move(text));
  }
  if (r.Active > 0) risk.push_back(Plural(r.Active, "threat") + " found and not dealt with yet.");
  for (const auto& c : reading.Checks) {
    // A check's own note replaces the text made from its name and value.
    std::string text = c.Note.empty() ? c.Name + ": " + c.Value + "." : c.Note;
    if (c.State == "bad") {
      risk.push_back(std::move(text));
    } else if (c.State == "warn") {
      attention.push_back(std::move(text));
    }
  }
  // One risk outweighs any number of warnings. A bad and a warn check give "risk", with both
  // reasons listed, the bad one first.
  r.Level = !risk.empty() ? "risk" : !attention.empty() ? "attention" : "protected";
  r.Reasons = std::move(risk);
  r.Reasons.insert(r.Reasons.end(), attention.begin(), attention.end());
  return r;
}

}  // namespace zarkel::antivirus

// The antivirus engine interface, its records and the assessment that turns
// one reading into the report sent to the control server and shown in the
// app.
//
// Every action is named by one lower-case word: quick, full, folder, remove,
// update, install, firewall, realtime. The same words are the kind of a scan,
// the entries of an engine's action list and the action of Run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/control/records.h"

namespace zarkel::antivirus {

using base::Duration;
using base::Time;

// StatusID values of a Threat.
enum ThreatState : int {
  kDetected = 1,
  kCleaned = 2,
  kQuarantined = 3,
  kRemoved = 4,
  kAllowed = 5,
  kBlocked = 6,
  kQuarantineFailed = 102,
  kRemovalFailed = 103,
  kAllowFailed = 104,
  kAbandoned = 105,
  kBlockingFailed = 107,
};

// Another protection product on the device.
struct Product {
  std::string Name;
  bool Enabled = false;
  bool UpToDate = false;
};

// One finding.
struct Threat {
  std::string ID;  // stable across readings ("clam-…", "xprotect-…")
  std::string Name;
  int Severity = 0;     // 1 low, 2 moderate, 4 high, 5 severe
  bool Active = false;  // decides only where StatusID does not
  int StatusID = 0;
  Time Detected;
  Time Changed;
  // "kind:_location", such as "file:_/path/to/file".
  std::vector<std::string> Resources;
  std::string Process;
  std::string User;

  friend bool operator==(const Threat&, const Threat&) = default;
};

// One reading of the device's protection. In memory only.
struct Status {
  bool Available = false;
  std::string Error;
  bool Service = false;
  bool Antivirus = false;
  bool RealTime = false;
  bool Behavior = false;
  std::string Mode;
  bool Tamper = false;
  std::string EngineVersion;
  std::string ProductVersion;
  std::string SigVersion;
  Time SigUpdated;
  Time QuickScan;
  Time FullScan;
  std::vector<Product> Others;
  std::vector<Threat> Threats;
  std::string Engine;  // display name of the engine; always filled
  std::vector<control::AVCheck> Checks;
  std::vector<std::string> Can;
  bool UpdateDue = false;

  // Mode says "passive" in any letter case.
  bool Passive() const;
  // The first enabled product of Others that is not the system's own
  // defender; empty when none.
  std::string Other() const;
  // Available, not passive, and either Antivirus is on or no other product.
  bool Primary() const;
  // The later of FullScan and QuickScan (zero when neither ran).
  Time LastScan() const;
};

// The device's protection. Operations are called from several threads at
// once; an engine guards its own state and allows a reading during a scan.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Error EnableRealTime(const base::Context& ctx) = 0;
  virtual base::Error RemoveThreats(const base::Context& ctx) = 0;
  // kind is quick, full or folder; path is used only for folder.
  virtual base::Error Scan(const base::Context& ctx, std::string_view kind,
                           const std::string& path) = 0;
  virtual base::Result<antivirus::Status> Status(const base::Context& ctx) = 0;
  virtual base::Error Update(const base::Context& ctx) = 0;
};

// Optional abilities; callers test for them with dynamic_cast.
class Capable {
 public:
  virtual ~Capable() = default;
  // The action words the engine offers at this moment.
  virtual std::vector<std::string> Can() = 0;
};

class Doer {
 public:
  virtual ~Doer() = default;
  // The engine's own actions beyond the five operations.
  virtual base::Error Do(const base::Context& ctx, std::string_view action) = 0;
};

class Named {
 public:
  virtual ~Named() = default;
  virtual std::string Name() = 0;
};

class HasScanner {
 public:
  virtual ~HasScanner() = default;
  // Display name of the engine's on-request scanner.
  virtual std::string ScannerName() = 0;
};

// Whether the engine (may be null) offers the action now.
bool Can(Engine* engine, std::string_view action);
// The engine's display name; empty for a null engine or one without a name.
std::string NameOf(Engine* engine);
// The on-request scanner's name, else NameOf.
std::string ScannerName(Engine* engine);

// The action's label ("Quick scan") and time limit; an unknown word is its
// own label with 2 min.
std::string ActionName(std::string_view action);
Duration Timeout(std::string_view action);

// Runs one action with the engine's matching operation and returns its error
// unchanged. A folder scan needs a path that is not blank.
base::Error Run(const base::Context& ctx, Engine& engine, std::string_view action,
                const std::string& path);

// The report of one successful reading taken at now. Never fails.
control::AVReport Assess(const antivirus::Status& reading, Time now);

// The word of a StatusID ("Detected", …, "Unknown").
std::string StatusName(int status_id);
// "Low", "Moderate", "High", "Severe" or "Unknown".
std::string SeverityName(int severity);
// Whether the finding still needs dealing with.
bool ThreatActive(const Threat& t);
// The location of the first resource that is not blank, without its
// "kind:_" prefix.
std::string Resource(const std::vector<std::string>& resources);

// "1 threat", "3 threats".
std::string Plural(int64_t n, std::string_view word);
// Whole days of d ("2 days"), or "less than a day".
std::string Days(Duration d);

}  // namespace zarkel::antivirus

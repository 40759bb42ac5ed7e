// The command-line virus scanner (clamscan) and its definitions updater
// (freshclam): scans over lists of folders, a quarantine for what they find,
// the findings and scan times in a state file of its own, deletion of the
// findings on request, and definition updates.
//
// The scanner prints file names raw, so its output is not trusted: a
// reported path is held only when it is absolute, lies inside a root of the
// scan, is a regular file (not followed through a link) and is reported
// again when scanned alone. Files are moved and deleted through their
// parent folder, opened without following links.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/engine.h"
#include "internal/antivirus/safe_fs.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/process.h"

namespace zarkel::antivirus {

struct ClamConfig {
  std::string Scanner;    // scanner program; empty: not installed
  std::string Fresh;      // definitions updater
  std::string DBDir;      // definitions folder; empty: the programs' default
  std::string FreshConf;  // updater configuration; empty: none passed
  // Updater log: empty means "freshclam.log" in Dir, "-" no log.
  std::string FreshLog;
  // State file and quarantine folder; empty: neither.
  std::string Dir;
  std::vector<std::string> Quick;  // roots of a quick scan
  std::vector<std::string> Full;   // roots of a full scan
  // Folders left out of every scan, as the scanner's regular expressions.
  std::vector<std::string> Exclude;
  // Runs the scanner at niceness 10 when this program exists.
  std::string Nice = "/usr/bin/nice";
};

struct ClamVersion {
  std::string engine;  // "1.4.6"
  std::string sigs;    // definitions version, digits
  Time date;           // definitions date; zero when unknown
};

struct ClamThreats {
  Time quick;                   // end of the last quick scan
  Time full;                    // end of the last full scan
  std::vector<Threat> threats;  // newest first
};

// Status of a stored finding.
enum ClamStatus : int { kClamFound = 1, kClamHeld = 3, kClamRemoved = 4 };

// One finding as the state file keeps it.
struct ClamFound {
  std::string name;  // signature
  std::string path;  // where it was found
  std::string held;  // path in quarantine; empty when not (or no longer) held
  Time at;           // end of the scan that found it
  int status = kClamFound;

  friend bool operator==(const ClamFound&, const ClamFound&) = default;
};

// The state file "clam.json".
struct ClamState {
  Time quick;
  Time full;
  std::vector<ClamFound> threats;  // oldest first; beyond kClamKeep only held or found ones
};

// The scanner reported infections that cannot all be matched to files
// (a name with a line break, say): the scan is incomplete, never clean.
extern const base::Error ErrScanIncomplete;

// Findings kept in the state.
inline constexpr size_t kClamKeep = 100;

class Clam {
 public:
  // runner and clock must outlive the Clam.
  explicit Clam(ClamConfig config, base::Runner& runner = base::SystemRunner(),
                base::Clock& clock = base::SystemClock());
  Clam(const Clam&) = delete;
  Clam& operator=(const Clam&) = delete;

  const ClamConfig& Config() const { return config_; }
  // Scanner is set and names an existing file that is not a folder.
  bool Installed() const;
  // The "quarantine" folder in Dir (empty without Dir).
  std::string QuarantineDir() const;

  // Engine version, definitions version and date; empty when not installed
  // or unreadable. Runs the scanner for at most 30 s.
  ClamVersion Version(const base::Context& ctx);
  // One scan of the quick or full roots, or of the folder path (kind
  // "folder"). Holds what it finds in the quarantine and records it.
  // A scanner stopped by a signal is a failed scan (its verified findings
  // are still held, the scan time is not set).
  base::Error Scan(const base::Context& ctx, std::string_view kind, const std::string& path);
  // Scan times and findings, newest first; purges held files older than
  // 30 days first.
  ClamThreats Threats();
  // Deletes every held file and every finding still in place.
  base::Error Remove(const base::Context& ctx);
  // Runs the definitions updater.
  base::Error Update(const base::Context& ctx);

  // A copy of the state (for tests and diagnostics).
  ClamState State();

 private:
  struct Candidate {
    std::string name, path, root;
    size_t position;
    FileID id;  // the file as it was before it was scanned alone
  };

  void loadLocked();
  void saveLocked();
  void trimLocked();
  // What the scanner, scanning only path, says of it: reported again (and
  // nothing else), clean, or neither (an error, or other lines).
  enum class Rescan { kFound, kClean, kUnsure };
  Rescan rescan(const base::Context& ctx, const std::string& path);
  base::Result<std::string> hold(const Candidate& c, Time now);
  std::vector<std::string> scanArgs() const;
  std::vector<std::string> withNice(std::vector<std::string> argv) const;

  const ClamConfig config_;
  base::Runner& runner_;
  base::Clock& clock_;

  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  ClamState st_;         // guarded by mu_
};

// Reading the programs' output.
struct ClamFinding {
  std::string path;
  std::string name;
};
// The "path: Signature FOUND" lines of the scanner's output, in order.
std::vector<ClamFinding> ParseClamFound(std::string_view out);
// The version line of `clamscan --version`.
ClamVersion ParseClamVersion(std::string_view out);

// The two checks that describe the scanner, and whether an update is due.
std::pair<std::vector<control::AVCheck>, bool> ClamChecks(bool installed, const ClamVersion& v,
                                                          Time now);
// The threat record of a stored finding.
Threat ClamThreat(const ClamFound& f);

// Text helpers shared by the engines.
// The text after "ERROR: " on the first line that starts with it.
std::string FirstError(std::string_view text);
// The first line of the trimmed text, trimmed.
std::string OneLine(std::string_view text);
// The last line of the trimmed text, trimmed.
std::string LastLine(std::string_view text);
// "just now", "5 h ago", "3 days ago".
std::string AgoShort(Duration d);
// s with every regular-expression special character escaped.
std::string QuoteMeta(std::string_view s);
// The first n lower-case hex digits of the SHA-256 digest of data.
std::string SHA256Hex(std::string_view data, size_t n);

}  // namespace zarkel::antivirus

namespace zarkel::base::json {

template <>
struct Record<antivirus::ClamFound> {
  using R = antivirus::ClamFound;
  static constexpr std::string_view name = "clamFound";
  static constexpr auto fields =
      std::tuple(F("name", &R::name), F("path", &R::path), F("held", &R::held, kOmitEmpty),
                 F("at", &R::at), F("status", &R::status));
};

template <>
struct Record<antivirus::ClamState> {
  using R = antivirus::ClamState;
  static constexpr std::string_view name = "clamState";
  static constexpr auto fields =
      std::tuple(F("quick", &R::quick, kOmitEmpty), F("full", &R::full, kOmitEmpty),
                 F("threats", &R::threats, kOmitEmpty));
};

}  // namespace zarkel::base::json

/*
 * Builds the command-line scanner's configuration from the engine's options and answers the engine
 * interface through the one Clam made from it. The configuration is worked out once, in the
 * constructor, so programs and homes that appear later are not picked up. Status joins version,
 * findings and checks into one record, while scans and removals pass through to Clam. Update may
 * first write a configuration file for the updater, at the path chosen during construction.
 */
#include "internal/antivirus/clam_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

// Follows links, so a linked program counts; an empty path fails, which lets Can() test an unset
// Fresh.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The entries of a folder in name order; none when it cannot be listed.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().string());
  }
  // Directory iteration has no fixed order; sorting keeps the quick roots the same from one start
  // to the next.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ClamConfig LinuxClamConfig(const ClamEngineOptions& options) {
  ClamConfig c;
  for (const auto& dir : options.bin_dirs) {
    if (IsFile(base::JoinPath(dir, "clamscan"))) {
      c.Scanner = base::JoinPath(dir, "clamscan");
      // Not checked here: a scanner without an updater beside it is still used, and Can() then
      // leaves out "update".
      c.Fresh = base::JoinPath(dir, "freshclam");
      break;
    }
  }
  // Debian's packages keep the definitions and the updater's configuration
  // where the programs look by default; the service shares them.
  c.Dir = options.dir;
  c.DBDir = options.db_dir;
  // FreshConf stays empty for an absent mirror (the updater uses its own configuration), for an
  // empty one (Update refuses), and for a mirror without a folder to write in (Update returns an
  // error).
  if (options.definitions_mirror && !options.definitions_mirror->empty() && !options.dir.empty()) {
    c.FreshConf = base::JoinPath(options.dir, "freshclam.conf");
  }
  c.Quick = {"/tmp", "/var/tmp", "/dev/shm"};
  for (const auto& home : Entries(options.homes)) {
    c.Quick.push_back(home + "/Downloads");
    c.Quick.push_back(home + "/Desktop");
  }
  c.Quick.push_back("/root/Downloads");
  c.Quick.push_back("/root/Desktop");
  c.Full = {options.homes, "/root", "/tmp", "/var/tmp", "/opt", "/usr/local", "/srv"};
  // Keeps quarantined files from being found again by a scan whose roots contain dir. The quoting
  // makes a dot in the path match only a dot.
  if (!options.dir.empty()) c.Exclude.push_back("^" + QuoteMeta(options.dir));
  c.Exclude.push_back("^/proc");
  c.Exclude.push_back("^/sys");
  return c;
}

// The initialisers read options_, not the moved-from parameter, so options_ must stay declared
// first, and clock_ before clam_. A runner or clock passed in must outlive the engine.
ClamEngine::ClamEngine(ClamEngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      clam_(std::make_unique<Clam>(LinuxClamConfig(options_),
                                   options_.runner ? *options_.runner : base::SystemRunner(),
                                   clock_)) {}

base::Error ClamEngine::EnableRealTime(const base::Context&) {
  return base::NewError(
      "ClamAV scans on request only; there is no real-time protection to switch on");
}

base::Error ClamEngine::RemoveThreats(const base::Context& ctx) {
  if (!clam_->Installed()) {
    return base::NewError("no virus scanner is installed, so there is nothing to remove");
  }
  return clam_->Remove(ctx);
}

base::Error ClamEngine::Scan(const base::Context& ctx, std::string_view kind,
                             const std::string& path) {
  return clam_->Scan(ctx, kind, path);
}

base::Error ClamEngine::Update(const base::Context& ctx) {
  const auto& mirror = options_.definitions_mirror;
  if (!mirror) return clam_->Update(ctx);
  if (mirror->empty()) {
    return base::NewError("virus definition updates are off on this device: no mirror is set");
  }
  const ClamConfig& c = clam_->Config();
  if (c.FreshConf.empty()) return base::NewError("the antivirus engine has no folder of its own");
  // The folder may not exist before the first update, and the configuration below is written into
  // it.
  if (auto err = base::MkdirAll(options_.dir, 0700)) return err;
  std::string conf = "# Written by VELDOR Vrin; changes are overwritten.\n";
  if (!c.DBDir.empty()) conf += "DatabaseDirectory " + c.DBDir + "\n";
  conf += "DatabaseMirror " + *mirror + "\n";
  conf += "Foreground yes\n";
  if (auto err = base::WriteFileAtomic(c.FreshConf, conf, 0644)) return err;
  return clam_->Update(ctx);
}

std::vector<std::string> ClamEngine::Can() {
  std::vector<std::string> can;
  if (IsFile(clam_->Config().Fresh)) can.push_back("update");
  if (clam_->Installed()) {
    for (const char* word : {"quick", "full", "folder", "remove"}) can.push_back(word);
  }
  return can;
}

base::Result<antivirus::Status> ClamEngine::Status(const base::Context& ctx) {
  antivirus::Status s;
  s.Available = true;
  s.Engine = Name();
  bool installed = clam_->Installed();
  ClamVersion v = installed ? clam_->Version(ctx) : ClamVersion{};
  // Version has no way to return an error, so without this check a cancelled call would look like
  // unreadable definitions.
  if (auto err = ctx.Err()) return std::unexpected(err);
  // Can write the state file too, since it first purges held files past their time.
  ClamThreats found = clam_->Threats();
  Time now = clock_.Now();
  auto [checks, due] = ClamChecks(installed, v, now);
  if (!installed) {
    // Here the scanner is the only protection there is.
    checks[0].State = "warn";
    checks[0].Note =
        "No virus scanner is installed. Install ClamAV (the clamav package) to scan "
        "this device.";
  }
  s.EngineVersion = v.engine;
  s.SigVersion = v.sigs;
  s.SigUpdated = v.date;
  s.QuickScan = found.quick;
  s.FullScan = found.full;
  s.Threats = std::move(found.threats);
  s.Checks = std::move(checks);
  // Asked of s itself, so it comes after the scan times are filled in.
  Time last = s.LastScan();
  if (installed && !last.IsZero()) {
    s.Checks.push_back({"scanned", "Last scan", "info", AgoShort(now.Sub(last)), ""});
  }
  s.UpdateDue = due;
  s.Can = Can();
  return s;
}

}  // namespace zarkel::antivirus

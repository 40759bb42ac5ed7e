/*
 * Builds one status from the answers of macOS's own security tools and of ClamAV when it is found
 * on disk. Status runs the tools one after another, parses their output into a MacFacts and hands
 * that to MacStatus. The system log can take minutes to read, so Status starts that on a thread of
 * its own, and a reading shows what earlier log reads found. The thread merges its findings into
 * kept state under mu_, and commands run while mu_ is free. The destructor cancels the thread's
 * context and joins it.
 */
#include "internal/antivirus/mac_engine.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

// How often a reading asks macOS which XProtect version it offers, and how
// often the system log is read for background scans.
constexpr Duration kOfferEvery = 6h;
constexpr Duration kLogEvery = 3h;
// A failed log read is tried again after this much less than kLogEvery.
constexpr Duration kLogRetryAfter = 15min;
constexpr Duration kLogLimit = 180s;
// This bounds one command, not a whole reading: the seven tools Status starts with may take 140 s
// together when ctx has no nearer deadline.
constexpr Duration kToolLimit = 20s;

constexpr char kLogPredicate[] =
    "subsystem == \"com.apple.XProtectFramework.PluginAPI\" && category == "
    "\"XPEvent.structured\"";

}  // namespace

// Settings left out here keep the struct's defaults, so runner, clock and http stay null and the
// constructor supplies the system's own.
MacOptions DefaultMacOptions(std::string dir) {
  MacOptions o;
  o.dir = std::move(dir);
  o.release_listing = "https://api.github.com/repos/Cisco-Talos/clamav/releases/latest";
  o.release_downloads = "https://github.com/Cisco-Talos/clamav/releases/download/";
  o.definitions_mirror = "database.clamav.net";
  // The publisher's Developer ID Installer name with its team identifier
  // must be filled in from its signed package before a macOS release; while
  // it is empty every downloaded package is refused.
  o.package_signer = "";
  return o;
}

// The order of the members in the class matters: options_ comes first because the others read it,
// and own_http_ comes before http_, which may refer to it. A runner, clock or client passed in is
// held by reference and must outlive the engine.
MacEngine::MacEngine(MacOptions options)
    : options_(std::move(options)),
      runner_(options_.runner ? *options_.runner : base::SystemRunner()),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      own_http_(options_.http ? nullptr : std::make_unique<base::HTTPClient>()),
      http_(options_.http ? *options_.http : *own_http_) {
  std::tie(life_, stop_) = base::WithCancel({});
  clam_ = findClam();
}

// The thread is moved out under mu_ but joined after mu_ is released, because readScans takes mu_
// to finish and would otherwise wait forever. Cancelling first keeps the join from lasting the
// whole log limit.
MacEngine::~MacEngine() {
  stop_();
  std::thread reader;
  {
    std::lock_guard lock(mu_);
    reader = std::move(log_reader_);
  }
  if (reader.joinable()) reader.join();
}

std::shared_ptr<Clam> MacEngine::scanner() {
  std::lock_guard lock(mu_);
  return clam_;
}

std::shared_ptr<Clam> MacEngine::findClam() {
  ClamConfig c;
  c.Dir = options_.dir;
  c.DBDir = base::JoinPath(options_.dir, "db");
  c.FreshConf = base::JoinPath(options_.dir, "freshclam.conf");
  // The first folder holding clamscan wins, and freshclam is taken from the same folder without a
  // check of its own. With no match both paths stay unset.
  for (const auto& dir : options_.bin_dirs) {
    if (::access(base::JoinPath(dir, "clamscan").c_str(), F_OK) == 0) {
      c.Scanner = base::JoinPath(dir, "clamscan");
      c.Fresh = base::JoinPath(dir, "freshclam");
      break;
    }
  }
  c.Quick = {"/private/tmp", "/Users/Shared", "/Library/LaunchAgents", "/Library/LaunchDaemons"};
  std::vector<std::string> homes;
  if (DIR* d = ::opendir(options_.users.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "Shared") continue;
      homes.push_back(base::JoinPath(options_.users, name));
    }
    ::closedir(d);
  }
  // readdir returns names in no fixed order; sorting makes the quick scan's folder list the same
  // each time.
  std::sort(homes.begin(), homes.end());
  for (const auto& h : homes) {
    for (const char* sub : {"Downloads", "Desktop", "Library/LaunchAgents"}) {
      c.Quick.push_back(base::JoinPath(h, sub));
    }
  }
  c.Full = {"/Users",
            "/Applications",
            "/Library/LaunchAgents",
            "/Library/LaunchDaemons",
            "/private/tmp",
            "/usr/local",
            "/opt"};
  // These are patterns, so the engine's folder, which holds the definitions, is quoted to match
  // literally. The last one has no anchor and so covers the caches inside each home as well.
  c.Exclude = {"^" + QuoteMeta(options_.dir), "^/usr/local/clamav", "^/System", "\\.photoslibrary$",
               "/Library/Caches"};
  return std::make_shared<Clam>(std::move(c), runner_, clock_);
}

// The output comes back even when the run failed, so each caller decides whether a failed run's
// text counts.
MacEngine::ToolAnswer MacEngine::toolFor(const base::Context& ctx, Duration limit,
                                         std::vector<std::string> argv) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.combine_output = true;
  base::ProcessResult res = runner_.Run(limited, cmd);
  cancel();
  return {std::move(res.out), res.ok()};
}

MacEngine::ToolAnswer MacEngine::tool(const base::Context& ctx, std::vector<std::string> argv) {
  return toolFor(ctx, kToolLimit, std::move(argv));
}

std::vector<std::string> MacEngine::Can() {
  std::vector<std::string> can = {"update", "firewall"};
  if (scanner()->Installed()) {
    for (const char* word : {"quick", "full", "folder", "remove"}) can.push_back(word);
  } else {
    can.push_back("install");
  }
  return can;
}

base::Result<antivirus::Status> MacEngine::Status(const base::Context& ctx) {
  MacFacts f;
  f.xprotect = ParseXProtectVersion(tool(ctx, {"/usr/bin/xprotect", "version"}).out);
  f.bg_scans = ParseXProtectStatus(tool(ctx, {"/usr/bin/xprotect", "status"}).out);
  f.gatekeeper = ParseGatekeeper(tool(ctx, {"/usr/sbin/spctl", "--status"}).out);
  f.sip = ParseSIP(tool(ctx, {"/usr/bin/csrutil", "status"}).out);
  f.filevault = ParseFileVault(tool(ctx, {"/usr/bin/fdesetup", "status"}).out);
  f.firewall = ParseFirewall(
      tool(ctx, {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"}).out);
  f.updates = ParseSoftwareUpdate(tool(ctx, {"/usr/bin/plutil", "-convert", "xml1", "-o", "-",
                                             "/Library/Preferences/com.apple.SoftwareUpdate.plist"})
                                      .out);
  // A cancelled or expired ctx also leaves the answers empty, so it is checked first; otherwise
  // the caller would be told that the tools were silent.
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (f.xprotect.version.empty() && f.gatekeeper == Switch::kUnknown && f.sip.empty()) {
    return std::unexpected(base::NewError("macOS's security tools did not answer"));
  }

  std::shared_ptr<Clam> clam = scanner();
  if (clam->Installed()) {
    f.scanner = true;
    f.clam = clam->Version(ctx);
    ClamThreats t = clam->Threats();
    f.quick = t.quick;
    f.full = t.full;
    f.clam_found = std::move(t.threats);
  }

  std::unique_lock lock(mu_);
  Time now = clock_.Now();
  if (offer_at_.IsZero() || now.Sub(offer_at_) > kOfferEvery) {
    // The time is stored before mu_ is released, so a second reading arriving during the check
    // does not start another; it goes on with the previous offered_.
    offer_at_ = now;
    lock.unlock();
    // Only a run that succeeded names a version: a failure's text may hold
    // any number.
    ToolAnswer check = tool(ctx, {"/usr/bin/xprotect", "check"});
    std::string offered = check.ok ? ParseXProtectCheck(check.out) : "";
    lock.lock();
    offered_ = offered;
  }
  f.offered = offered_;
  if ((scan_at_.IsZero() || now.Sub(scan_at_) > kLogEvery) && !scan_busy_) {
    scan_busy_ = true;
    bool first = scan_at_.IsZero();
    // Joining with mu_ held cannot deadlock here: the old thread cleared scan_busy_ under mu_, so
    // it has already released the lock. A joinable thread must be joined before it is assigned
    // over.
    if (log_reader_.joinable()) log_reader_.join();  // finished: scan_busy_ was clear
    log_reader_ = std::thread([this, first] { readScans(first); });
  }
  f.xprotect_found = found_;
  f.last_bg_scan = last_scan_;
  // Can() locks mu_ again through scanner(), and a std::mutex must not be locked twice by one
  // thread.
  lock.unlock();

  antivirus::Status s = MacStatus(f, clock_.Now());
  s.Can = Can();
  return s;
}

void MacEngine::readScans(bool first) {
  // The context comes from life_, not from the reading that started the thread, so the log read
  // may outlast that request but not the engine.
  auto [ctx, cancel] = base::WithTimeout(life_, kLogLimit);
  base::Command cmd;
  // The 8 h window is wider than the 3 h interval, so successive reads overlap and MergeFindings
  // drops the repeats.
  cmd.argv = {"/usr/bin/log", "show",   "--last",      first ? "7d" : "8h",
              "--style",      "ndjson", "--predicate", kLogPredicate};
  base::ProcessResult res = runner_.Run(ctx, cmd);
  cancel();
  ScanLog log;
  // Output from a run that failed or was cut off still counts as a read; a successful run with no
  // output means no findings.
  bool read = res.ok() || !res.out.empty();
  if (read) log = ParseScanLog(res.out);
  std::lock_guard lock(mu_);
  scan_busy_ = false;
  Time now = clock_.Now();
  if (!read) {
    // Backdating makes the next read due early: 3 h less 15 min puts scan_at_ 2 h 45 min in the
    // past, so the 3 h limit is passed after a further 15 min.
    scan_at_ = now.Add(-(kLogEvery - kLogRetryAfter));
  } else {
    scan_at_ = now;
    if (log.last.After(last_scan_)) last_scan_ = log.last;
    MergeFindings(found_, log.threats);
  }
  idle_.notify_all();
}

void MacEngine::WaitForLogRead() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !scan_busy_; });
}

void MergeFindings(std::vector<Threat>& kept, const std::vector<Threat>& read) {
  for (const auto& t : read) {
    bool known = std::any_of(kept.begin(), kept.end(), [&](const Threat& k) {
      return k.ID == t.ID && k.Detected.Equal(t.Detected);
    });
    if (!known) kept.push_back(t);
  }
  // For each ID, the time of its latest inactive finding. An inactive one at 200 clears an active
  // one at 100, while one at 50 leaves it active.
  std::map<std::string, Time> cleared;
  for (const auto& t : kept) {
    if (ThreatActive(t)) continue;
    auto [it, fresh] = cleared.emplace(t.ID, t.Detected);
    if (!fresh && t.Detected.After(it->second)) it->second = t.Detected;
  }
  for (auto& t : kept) {
    auto it = cleared.find(t.ID);
    if (ThreatActive(t) && it != cleared.end() && !it->second.Before(t.Detected)) {
      t.Active = false;
      t.StatusID = kRemoved;
    }
  }
  if (kept.size() <= kXProtectKeep) return;
  // Keep the newest by detection time; among equal times the later added.
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return kept[a].Detected.After(kept[b].Detected) ||
           (kept[a].Detected.Equal(kept[b].Detected) && a > b);
  });
  // Marking the survivors by index, instead of copying them in sorted order, keeps the list in the
  // order the findings were added.
  std::vector<bool> keep(kept.size(), false);
  for (size_t i = 0; i < kXProtectKeep; ++i) keep[order[i]] = true;
  std::vector<Threat> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (keep[i]) out.push_back(std::move(kept[i]));
  }
  kept = std::move(out);
}

bool Blocked(const std::string& folder, unsigned euid) {
  DIR* d = ::opendir(folder.c_str());
  if (d != nullptr) {
    ::closedir(d);
    return false;
  }
  // Root is not held back by ordinary permission bits, so EACCES counts as privacy protection only
  // for euid 0. Other errors, such as a missing folder, give false.
  return errno == EPERM || (errno == EACCES && euid == 0);
}

base::Error ErrFullDisk(const std::string& folder) {
  return base::Errorf(
      "macOS does not let VELDOR Vrin read {} yet. Open System Settings, Privacy & Security, Full "
      "Disk Access, switch on VELDOR Vrin (add it with + if it is not listed), then scan again",
      folder);
}

}  // namespace zarkel::antivirus

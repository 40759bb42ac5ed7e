#include "internal/antivirus/clam.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "internal/antivirus/safe_fs.h"
#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Each non-empty path that exists, with its links, "." and ".." resolved
// and its doubled slashes gone, once, in order. The scanner prints what it
// finds under the root as it was given, and only a clean root lets those
// paths be checked against it.
std::vector<std::string> Roots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    std::string real = std::filesystem::canonical(p, ec).string();
    if (ec || !seen.insert(real).second) continue;
    out.push_back(std::move(real));
  }
  return out;
}

// The root of the scan that path lies in, or empty. Roots are clean.
std::string RootOf(const std::string& path, const std::vector<std::string>& roots) {
  if (!CleanAbsolute(path)) return "";
  for (const auto& root : roots) {
    if (Inside(path, root)) return root;
  }
  return "";
}

}  // namespace

const base::Error ErrScanIncomplete = base::NewError(
    "ClamAV could not scan: it reported infected files that cannot be found by the names it "
    "printed, so the scan is incomplete");

Clam::Clam(ClamConfig config, base::Runner& runner, base::Clock& clock)
    : config_(std::move(config)), runner_(runner), clock_(clock) {}

bool Clam::Installed() const {
  if (config_.Scanner.empty()) return false;
  struct stat st;
  return ::stat(config_.Scanner.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Clam::QuarantineDir() const {
  return config_.Dir.empty() ? "" : base::JoinPath(config_.Dir, "quarantine");
}

ClamVersion Clam::Version(const base::Context& ctx) {
  if (!Installed()) return {};
  base::Command cmd;
  cmd.argv = {config_.Scanner, "--version"};
  if (!config_.DBDir.empty()) cmd.argv.push_back("--database=" + config_.DBDir);
  cmd.combine_output = true;
  auto [limited, cancel] = base::WithTimeout(ctx, 30s);
  base::ProcessResult res = runner_.Run(limited, cmd);
  cancel();
  return ParseClamVersion(res.out);
}

std::vector<std::string> Clam::scanArgs() const {
  std::vector<std::string> args = {"--recursive", "--infected", "--no-summary",
                                   "--max-filesize=200M", "--max-scansize=400M"};
  if (!config_.DBDir.empty()) args.push_back("--database=" + config_.DBDir);
  return args;
}

std::vector<std::string> Clam::withNice(std::vector<std::string> args) const {
  std::vector<std::string> argv;
  if (!config_.Nice.empty() && Exists(config_.Nice)) argv = {config_.Nice, "-n", "10"};
  argv.push_back(config_.Scanner);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Error Clam::Scan(const base::Context& ctx, std::string_view kind, const std::string& path) {
  if (!Installed()) return base::NewError("ClamAV, the scanner, is not installed on this device");
  std::vector<std::string> roots;
  if (kind == "full") {
    roots = Roots(config_.Full);
  } else if (kind == "folder") {
    if (!IsDir(path)) return base::NewError("that folder does not exist on this device");
    roots = Roots({path});
  } else {
    roots = Roots(config_.Quick);
  }
  if (roots.empty()) return base::NewError("there is nothing to scan");

  std::vector<std::string> args = scanArgs();
  if (!config_.Dir.empty()) args.push_back("--exclude-dir=" + QuoteMeta(QuarantineDir()));
  for (const auto& pattern : config_.Exclude) args.push_back("--exclude-dir=" + pattern);
  args.push_back("--");
  args.insert(args.end(), roots.begin(), roots.end());
  base::Command cmd;
  cmd.argv = withNice(std::move(args));
  base::ProcessResult res = runner_.Run(ctx, cmd);
  if (auto err = ctx.Err()) return err;

  std::vector<ClamFinding> found = ParseClamFound(res.out);
  // A scanner ended by a signal did not finish, whatever it printed: it must
  // not count as a clean scan.
  base::Error failed;
  if (res.signal != 0) {
    failed = base::WrapAs(res.error, "ClamAV could not scan: " + res.error.Message());
  } else if (!res.ok() && found.empty()) {
    if (res.exit_code < 0) {
      return base::WrapAs(res.error, "ClamAV could not start: " + res.error.Message());
    }
    if (std::string line = FirstError(res.err); res.exit_code >= 2 && !line.empty()) {
      return base::NewError("ClamAV could not scan: " + line);
    }
  }
  if (failed && found.empty()) return failed;

  // Only what the scanner reports again, scanned alone, is taken: a name
  // with a line break can make a line of the output name any file. A
  // reported finding that cannot be confirmed so (such a name split over
  // two lines, a path outside the scan, a file that reads clean alone)
  // leaves an infected file unaccounted for: the scan is incomplete, never
  // clean. The same for a scanner that says it found something and names
  // nothing.
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  bool unaccounted = res.exit_code == 1 && found.empty();
  for (size_t i = 0; i < found.size(); ++i) {
    if (seen.contains(found[i].path)) continue;
    std::string root = RootOf(found[i].path, roots);
    std::optional<FileID> id;
    if (!root.empty()) {
      if (auto parent = OpenParent(found[i].path, root)) {
        if (auto got = RegularAt(*parent)) id = *got;
      }
    }
    if (!id || rescan(ctx, found[i].path) != Rescan::kFound) {
      unaccounted = true;
      continue;
    }
    seen.insert(found[i].path);
    candidates.push_back({found[i].name, found[i].path, root, i, *id});
  }
  if (auto err = ctx.Err()) return err;
  if (unaccounted && !failed) failed = ErrScanIncomplete;
  if (failed && candidates.empty()) return failed;

  Time now = clock_.Now().UTC();
  std::lock_guard lock(mu_);
  loadLocked();
  for (const auto& c : candidates) {
    ClamFound rec{c.name, c.path, "", now, kClamFound};
    if (auto held = hold(c, now)) {
      rec.held = *held;
      rec.status = kClamHeld;
    }
    st_.threats.push_back(std::move(rec));
  }
  trimLocked();
  if (!failed) {
    if (kind == "full") st_.full = now;
    if (kind == "quick") st_.quick = now;
  }
  saveLocked();
  return failed;
}

Clam::Rescan Clam::rescan(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> args = scanArgs();
  args.erase(args.begin());  // one file: no recursion
  args.push_back("--");
  args.push_back(path);
  base::Command cmd;
  cmd.argv = withNice(std::move(args));
  base::ProcessResult res = runner_.Run(ctx, cmd);
  std::vector<ClamFinding> again = ParseClamFound(res.out);
  if (res.exit_code == 0 && again.empty()) return Rescan::kClean;
  if (res.exit_code == 1 && again.size() == 1 && again[0].path == path) return Rescan::kFound;
  return Rescan::kUnsure;
}

base::Result<std::string> Clam::hold(const Candidate& c, Time now) {
  if (config_.Dir.empty()) return std::unexpected(base::NewError("no quarantine"));
  std::string qdir = QuarantineDir();
  if (auto err = base::MkdirAll(qdir, 0700)) return std::unexpected(err);
  auto into = OpenParent(base::JoinPath(qdir, "x"), qdir);
  if (!into) return std::unexpected(into.error());
  auto from = OpenParent(c.path, c.root);
  if (!from) return std::unexpected(from.error());
  std::string name =
      fmt::format("{}-{}-{}.held", now.UnixNano(), c.position, SHA256Hex(c.path, 12));
  if (auto err = MoveRegularAt(*from, c.id, into->dir.Get(), name)) return std::unexpected(err);
  return base::JoinPath(qdir, name);
}

base::Error Clam::Update(const base::Context& ctx) {
  if (config_.Fresh.empty() || !Exists(config_.Fresh)) {
    return base::NewError("ClamAV's updater is not installed on this device");
  }
  base::Command cmd;
  cmd.argv = {config_.Fresh, "--quiet"};
  if (!config_.FreshConf.empty()) cmd.argv.push_back("--config-file=" + config_.FreshConf);
  if (!config_.DBDir.empty()) {
    (void)base::MkdirAll(config_.DBDir, 0755);
    cmd.argv.push_back("--datadir=" + config_.DBDir);
  }
  if (config_.FreshLog == "-") {
  } else if (!config_.FreshLog.empty()) {
    cmd.argv.push_back("--log=" + config_.FreshLog);
  } else if (!config_.Dir.empty()) {
    (void)base::MkdirAll(config_.Dir, 0700);
    cmd.argv.push_back("--log=" + base::JoinPath(config_.Dir, "freshclam.log"));
  }
  cmd.combine_output = true;
  base::ProcessResult res = runner_.Run(ctx, cmd);
  if (res.ok()) return {};
  if (auto err = ctx.Err()) return err;
  std::string why = FirstError(res.out);
  if (why.empty()) why = OneLine(res.out);
  if (why.empty()) why = res.error.Message();
  return base::NewError("ClamAV could not fetch virus definitions: " + why);
}

}  // namespace zarkel::antivirus

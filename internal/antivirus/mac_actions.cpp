// The macOS engine's actions and the scanner's installation.
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/antivirus/mac_engine.h"
#include "internal/antivirus/text_util.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

constexpr char kFirewallTool[] = "/usr/libexec/ApplicationFirewall/socketfilterfw";
// 4 MiB, the most that is read of the release listing.
constexpr size_t kListingCap = 4 << 20;
constexpr char kUserAgent[] = "VELDORVrin";
// Appended directly to release_downloads, which therefore has to end with a slash.
constexpr char kFallbackPackage[] = "clamav-1.5.4/clamav-1.5.4.macos.universal.pkg";

bool DirExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string OwnerName(unsigned euid) {
  // getpwuid gives null for an id without an account; that case and an empty name both become
  // "root".
  const passwd* pw = ::getpwuid(euid);
  return pw && pw->pw_name && *pw->pw_name ? pw->pw_name : "root";
}

// "clamav-<version>.macos.universal.pkg"
bool PackageName(std::string_view name) {
  constexpr std::string_view kPrefix = "clamav-", kSuffix = ".macos.universal.pkg";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix holds no dot and the suffix starts with one, so they cannot overlap and the length
  // cannot drop below zero. "clamav-1.5.4.macos.universal.pkg" leaves "1.5.4"; a version such as
  // "1.5.4-rc" fails the loop below.
  std::string_view v = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (v.empty() || !IsDigit(v[0])) return false;
  for (char c : v) {
    if (!IsDigit(c) && c != '.') return false;
  }
  return true;
}

std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

base::Error MacEngine::Scan(const base::Context& ctx, std::string_view kind,
                            const std::string& path) {
  // This shared_ptr keeps the scanner alive for the whole scan, even if install puts another one
  // into clam_ meanwhile.
  std::shared_ptr<Clam> clam = scanner();
  if (!clam->Installed()) {
    return base::NewError(
        "scans on request need the virus scanner: use Install the virus scanner first. macOS "
        "keeps scanning by itself in the background either way");
  }
  // The euid option, when set, replaces the process's real effective user id.
  unsigned euid = options_.euid ? options_.euid() : ::geteuid();
  if (kind == "folder") {
    // Checked before the scan starts, so a folder macOS keeps closed is reported as an error and
    // not scanned in part.
    if (Blocked(path, euid)) return ErrFullDisk(path);
  } else {
    // Every match is tried: one that is not a folder is never blocked.
    glob_t g{};
    std::string pattern = base::JoinPath(options_.users, "*/Downloads");
    // No match is a non-zero result too, so a device without such folders goes straight on to the
    // scan.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        if (Blocked(g.gl_pathv[i], euid)) {
          // The error is built before globfree, because the path belongs to g.
          base::Error err = ErrFullDisk(g.gl_pathv[i]);
          ::globfree(&g);
          return err;
        }
      }
    }
    ::globfree(&g);
  }
  return clam->Scan(ctx, kind, path);
}

base::Error MacEngine::Update(const base::Context& ctx) {
  ToolAnswer answer = tool(ctx, {"/usr/bin/xprotect", "update"});
  base::Error xprotect;
  std::string lower = base::ToLower(answer.out);
  // The tool's outcome is judged by its text. Lower-casing comes first, so "Error" and "ERROR"
  // both match.
  for (std::string_view word : {"root", "not permitted", "error", "fail"}) {
    if (Contains(lower, word)) {
      xprotect =
          base::NewError("macOS did not update its malware definitions: " + OneLine(answer.out));
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Reset whether or not the xprotect update succeeded.
    offer_at_ = Time{};
  }
  base::Error fresh;
  std::shared_ptr<Clam> clam = scanner();
  // ClamAV's definitions are refreshed even after an xprotect error; if both fail, the xprotect
  // error is the one returned.
  if (clam->Installed()) fresh = freshen(ctx, *clam);
  return xprotect ? xprotect : fresh;
}

// Shared by Update and install. The database folder and the configuration must be in place before
// clam.Update runs, so a failure in either step ends the call early.
base::Error MacEngine::freshen(const base::Context& ctx, Clam& clam) {
  const ClamConfig& c = clam.Config();
  if (auto err = base::MkdirAll(c.DBDir, 0755)) return err;
  unsigned euid = options_.euid ? options_.euid() : ::geteuid();
  std::string conf = "# Written by VELDOR Vrin; changes are overwritten.\n";
  conf += "DatabaseDirectory " + c.DBDir + "\n";
  conf += "DatabaseMirror " + options_.definitions_mirror + "\n";
  // Names the account this process runs as, so that freshclam works with a database owned by that
  // same account.
  conf += "DatabaseOwner " + OwnerName(euid) + "\n";
  conf += "Foreground yes\n";
  // Two levels up from the program: for "/x/bin/fresh" this is "/x/etc/certs". The setting is
  // written only if that folder exists.
  std::string certs = base::JoinPath(base::Dir(base::Dir(c.Fresh)), "etc/certs");
  if (DirExists(certs)) conf += "CVDCertsDirectory " + certs + "\n";
  if (auto err = base::WriteFileAtomic(c.FreshConf, conf, 0644)) return err;
  return clam.Update(ctx);
}

base::Error MacEngine::EnableRealTime(const base::Context&) {
  // Nothing is attempted here; the error tells the user where the switch is.
  return base::NewError(
      "macOS's malware protection is switched on in System Settings, Privacy & Security");
}

base::Error MacEngine::RemoveThreats(const base::Context& ctx) {
  std::shared_ptr<Clam> clam = scanner();
  if (!clam->Installed()) return base::NewError("macOS removes the malware it finds by itself");
  return clam->Remove(ctx);
}

// Run in engine.cpp handles the scan, remove, update and realtime words itself, so install and
// firewall are the ones meant to arrive here.
base::Error MacEngine::Do(const base::Context& ctx, std::string_view action) {
  if (action == "install") return install(ctx);
  if (action == "firewall") return firewall(ctx);
  return base::NewError("unknown antivirus action " + std::string(action));
}

base::Error MacEngine::firewall(const base::Context& ctx) {
  ToolAnswer set = tool(ctx, {kFirewallTool, "--setglobalstate", "on"});
  // The state is read back, and that reading alone decides the result; the output of the set call
  // only serves the error message.
  ToolAnswer get = tool(ctx, {kFirewallTool, "--getglobalstate"});
  if (ParseFirewall(get.out) == Switch::kOn) return {};
  return base::NewError("macOS kept the firewall off: " + OneLine(set.out) +
                        " Switch it on in System Settings, Network, Firewall");
}

// Runs in a fixed order: check rights, download, check the package, install, find the scanner,
// publish it and fetch definitions. With a scanner already present it succeeds at once.
base::Error MacEngine::install(const base::Context& ctx) {
  if (scanner()->Installed()) return {};
  unsigned euid = options_.euid ? options_.euid() : ::geteuid();
  if (euid != 0) {
    return base::NewError(
        "installing the virus scanner needs the VELDOR Vrin service, which runs with "
        "administrator rights");
  }
  if (auto err = base::MkdirAll(options_.dir, 0755)) return err;
  std::string pkg = base::JoinPath(options_.dir, "clamav.pkg");
  // Deletes the package on every way out from here on, including a failed check or a failed
  // installer run.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{pkg};

  std::string url = clamMacURL(ctx);
  if (auto err = download(ctx, url, pkg, options_.package_cap)) {
    return base::WrapAs(err, "could not download the virus scanner: " + err.Message());
  }
  // Must come before the installer, which runs the package with administrator rights on the whole
  // system.
  if (auto err = checkClamPkg(ctx, pkg)) return err;
  // Gets its own limit of 15 minutes, as installing can take far longer than a status query.
  ToolAnswer installer = toolFor(ctx, 15min, {"/usr/sbin/installer", "-pkg", pkg, "-target", "/"});
  // Success is read from the installer's output, and its last line goes into the error.
  if (!Contains(installer.out, "successful")) {
    return base::NewError("macOS could not install the virus scanner: " + LastLine(installer.out));
  }
  ::unlink("/usr/local/clamav/lib/libclamav_rust.a");
  // Looks again on disk, because the object held so far was created without a scanner.
  std::shared_ptr<Clam> fresh = findClam();
  if (!fresh->Installed()) {
    return base::NewError(
        "the virus scanner was installed but cannot be found in /usr/local/clamav");
  }
  {
    std::lock_guard lock(mu_);
    // Swapped under mu_ and only once the scanner was found; calls already under way keep the
    // object they hold.
    clam_ = fresh;
  }
  // An error here is returned although the scanner itself stays installed.
  return freshen(ctx, *fresh);
}

// Picks the first fitting asset of the release listing. Each failure, from no connection to
// unexpected JSON, ends in the fixed fallback address, so this method never reports an error.
std::string MacEngine::clamMacURL(const base::Context& ctx) {
  std::string fallback = options_.release_downloads + kFallbackPackage;
  auto [limited, cancel] = base::WithTimeout(ctx, 30s);
  base::HTTPRequest req;
  req.url = options_.release_listing;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", kUserAgent}};
  auto res = http_.Do(limited, req, kListingCap);
  cancel();
  if (!res || res->status != 200) return fallback;
  auto doc = base::json::Parse(res->body);
  if (!doc || !doc->is_object()) return fallback;
  auto assets = doc->find("assets");
  if (assets == doc->end() || !assets->is_array()) return fallback;
  for (const auto& a : *assets) {
    if (!a.is_object()) continue;
    auto name = a.find("name");
    auto url = a.find("browser_download_url");
    // The types are tested before get is called, which would throw on a value that is not a
    // string.
    if (name == a.end() || url == a.end() || !name->is_string() || !url->is_string()) continue;
    std::string u = url->get<std::string>();
    // Both must hold: a plain version in the name, and an address below release_downloads.
    if (PackageName(name->get<std::string>()) && u.starts_with(options_.release_downloads)) {
      return u;
    }
  }
  return fallback;
}

base::Error MacEngine::download(const base::Context& ctx, const std::string& url,
                                const std::string& file, uint64_t cap) {
  base::HTTPRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  // O_TRUNC drops what an earlier download left behind, and mode 0600 keeps a newly created file
  // to its owner.
  base::UniqueFD out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return base::Errno("open", file, errno);
  uint64_t written = 0;
  // Kept as one object so that base::Is can recognise it in the error Stream returns and the plain
  // message can be passed on.
  const base::Error too_large = base::NewError("the download is larger than expected");
  auto res = http_.Stream(ctx, req, [&](std::string_view chunk) -> base::Error {
    written += chunk.size();
    // Tested before writing, so the file never grows past cap; a download of exactly cap bytes is
    // accepted.
    if (written > cap) return too_large;
    if (int code = base::WriteAll(out.Get(), chunk)) return base::Errno("write", file, code);
    return {};
  });
  // Removes the partial file, so a failed download leaves nothing that could be taken for a
  // package.
  auto fail = [&](base::Error err) {
    ::unlink(file.c_str());
    return err;
  };
  if (!res) return fail(base::Is(res.error(), too_large) ? too_large : res.error());
  if (res->status != 200) {
    return fail(
        base::Errorf("{} answered {} {}", HostOf(url), res->status, base::StatusText(res->status)));
  }
  // Closed by hand because close can still report a write error; Release stops UniqueFD from
  // closing the descriptor a second time. The error is built from errno before fail calls unlink.
  if (::close(out.Release()) != 0) return fail(base::Errno("close", file, errno));
  return {};
}

// Two separate tools have to agree: pkgutil on who signed the package, then spctl on whether macOS
// would let it be installed.
base::Error MacEngine::checkClamPkg(const base::Context& ctx, const std::string& file) {
  ToolAnswer sig = tool(ctx, {"/usr/sbin/pkgutil", "--check-signature", file});
  // An empty package_signer is refused outright, so a missing setting cannot pass as a match.
  if (!Contains(sig.out, "signed by a developer certificate issued by Apple") ||
      options_.package_signer.empty() || !Contains(sig.out, options_.package_signer)) {
    return base::NewError(
        "the downloaded virus scanner is not signed by Cisco, so it was not installed");
  }
  ToolAnswer assess = tool(ctx, {"/usr/sbin/spctl", "--assess", "--type", "install", "-v", file});
  // Both phrases are needed: "accepted" alone does not show that the package was notarized.
  if (!Contains(assess.out, "accepted") || !Contains(assess.out, "Notarized Developer ID")) {
    return base::NewError("macOS did not accept the downloaded virus scanner (" +
                          OneLine(assess.out) + "), so it was not installed");
  }
  return {};
}

}  // namespace zarkel::antivirus

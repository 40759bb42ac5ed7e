// Self-update, second half: downloading the installer package the kept
// manifest names into the state folder (resuming a partial download,
// watching for a transfer that stops moving), checking its size and digest,
// and handing it to the system's package installer.
//
// The package is only ever run after its SHA-256 digest matched the
// published one; it comes over https (http only from a loopback test
// server), lands in a folder only the service may write, and the download
// never grows past the published size.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <dirent.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/update.h"
#include "internal/client/update_feature.h"
#include "version.h"

namespace zarkel::client {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Six attempts have five pauses between them. The pause before attempt n lasts (n - 1) *
// kRetryStep, so 5, 10, 15, 20 and 25 seconds.
constexpr int kAttempts = 6;
constexpr base::Duration kRetryStep = seconds(5);
constexpr base::Duration kDownloadSpan = hours(2);
constexpr base::Duration kStallSpan = seconds(45);
// 45 s / 5 is a look every 9 seconds. Silence is timed from the tick that last saw movement, so
// with punctual ticks a stall is declared 45 to 54 seconds after the last byte.
constexpr base::Duration kStallTick = kStallSpan / 5;
// How long a cancelled transfer may take to return before its thread is set aside in strays.
constexpr base::Duration kCancelGrace = seconds(15);
// The most an installer may be when the manifest gives no size.
constexpr int64_t kUnknownSizeCap = int64_t{2} << 30;
constexpr std::string_view kDefaultPackage = "VeldorVrin.pkg";
constexpr std::string_view kStallReport = "update-stall.txt";

// Recognised with SameAs, so it is this one object that ends the retries in downloadUpdate;
// another error with the same text would not.
const base::Error errStalled =
    base::NewError("it stopped and did not recover; details are in update-stall.txt");

// A megabyte here is 1048576 bytes: 131072 reads "0.1 MB" and 1000 reads "0.0 MB".
std::string megabytes(int64_t n) { return fmt::format("{:.1f} MB", n / 1048576.0); }

// A file that is missing counts as 0 bytes, so a first download and an empty part file take the
// same path.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The update folder must be a real folder of the service's own user that
// nobody else may write: what lies in it is handed to the installer.
base::Error checkPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in the folder's place fails the S_ISDIR
  // test below even when it points to a good folder.
  if (::lstat(dir.c_str(), &st) != 0) return base::Errno("update folder", dir, errno);
  // 022 are the write bits of group and others: 0700 and 0755 pass, 0777 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::Errorf("the update folder {} is not private to the service; remove it", dir);
  }
  return {};
}

// One transfer's result, handed from its thread to the watcher.
struct TransferResult {
  std::mutex mu;
  std::optional<base::Error> err;
  base::Wake ready;

  // The result is stored before the notification, so a watcher woken by ready finds it.
  void Put(base::Error e) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
    }
    ready.Notify();
  }
  // Copies the result and leaves it in place, because downloadAttempt asks repeatedly. No value
  // means the transfer is still running; an empty Error inside the optional means it succeeded.
  std::optional<base::Error> Take() {
    std::lock_guard lock(mu);
    return err;
  }
};

}  // namespace

// Dropping everything up to the last "/" keeps the package inside the update folder:
// "../x/Setup.PKG" gives "Setup.PKG", while "x/.." leaves ".." and falls back to the default name.
std::string packageName(std::string_view file) {
  std::string_view name = file.substr(file.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : file.find_last_of('/') + 1);
  // The length is tested before the suffix is cut out; with a shorter name size() - 4 would wrap
  // round and substr would throw.
  if (name.empty() || name == "." || name == ".." || name.size() < 4 ||
      !base::EqualFold(name.substr(name.size() - 4), ".pkg")) {
    return std::string(kDefaultPackage);
  }
  return std::string(name);
}

// With the digest in the name, a package published again with other content gets another part
// file, so bytes of two builds are not joined by a resume.
std::string partPath(std::string_view package_path, std::string_view sha256) {
  std::string digest;
  for (char c : base::ToLower(sha256)) {
    // Characters that are not hex digits are dropped, so the manifest's digest text cannot bring a
    // "/" into the path.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digest += c;
  }
  if (digest.size() > 16) digest.resize(16);
  if (digest.empty()) digest = "download";
  return std::string(package_path) + "." + digest + ".part";
}

int64_t rangeStart(std::string_view value) {
  value = base::TrimSpace(value);
  if (!value.starts_with("bytes ")) return -1;
  value.remove_prefix(6);
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view num = base::TrimSpace(value.substr(0, dash));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The number must fill the whole text before the dash: "bytes 1x-5/9" gives -1. A leading minus
  // is itself the first dash, so it leaves num empty and is refused too.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size()) return -1;
  return v;
}

std::string downloadWhy(const base::Error& err) {
  std::string text = userText(err);
  // The prefix is 10 characters long. It is taken off because the text is placed in sentences that
  // already speak of the download.
  if (text.starts_with("download: ")) text.erase(0, 10);
  return text;
}

// Between single quotes the shell takes every character as it stands except the quote itself. That
// one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Reads 64 KiB at a time, so memory use does not grow with the package. Size and digest come from
// the same reading and describe the same bytes.
base::Result<std::pair<std::string, int64_t>> hashFile(const std::string& path) {
  base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Errno("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errno("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    total += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", sum[i]);
  return std::pair{hex, total};
}

base::Command Installer::Command(const std::string& package_path) {
  std::string log = base::JoinPath(base::Dir(package_path), "install.log");
  // Both paths pass through shellQuote because they become part of a shell text. "2>&1" must
  // follow ">>", otherwise the installer's error output would not go to the log.
  return base::Command{
      .argv = {"/bin/sh", "-c",
               "sleep 2; /usr/sbin/installer -pkg " + shellQuote(package_path) + " -target / >> " +
                   shellQuote(log) + " 2>&1"},
      .combine_output = true};
}

Installer Installer::ForThisSystem() {
#ifdef __APPLE__
  // Only this build sets supported; elsewhere claimInstall refuses before anything is fetched.
  return Installer{.os = "darwin", .supported = true, .runner = &base::SystemRunner()};
#else
  return Installer{.os = "linux", .supported = false, .runner = &base::SystemRunner()};
#endif
}

namespace {

const base::Error errBackupBusy =
    base::NewError("a backup or restore is running; try again when it has finished");

}  // namespace

// Claims on the caller's thread, so a refusal is returned at once, and downloads on a spawned one.
// That thread works under the daemon's ctx_, not a caller's context; its error goes to the log
// here, and finishInstall has put failures into the status.
base::Error Daemon::startInstall() {
  auto claim = claimInstall();
  if (!claim) return claim.error();
  spawn([this, claim = std::move(*claim)] {
    if (auto err = finishInstall(ctx_, false, claim)) cfg_.logf("update: {}", err);
  });
  return {};
}

base::Error Daemon::InstallUpdate(const base::Context& ctx) { return installUpdate(ctx, false); }

// Claims and finishes on the calling thread, so it returns once the installer has been started or
// something failed.
base::Error Daemon::installUpdate(const base::Context& ctx, bool automatic) {
  auto claim = claimInstall();
  if (!claim) return claim.error();
  return finishInstall(ctx, automatic, *claim);
}

// The checks and the raising of Downloading share one hold of mu, so of two callers at the same
// moment one gets the claim and the other is told an update is in progress.
base::Result<Daemon::UpdateClaim> Daemon::claimInstall() {
  if (backupBusy()) return std::unexpected(errBackupBusy);
  std::lock_guard lock(up_->mu);
  UpdateStatus& s = up_->status;
  // The mac entry is asked for on every system; one that cannot install it is turned away by the
  // supported test below.
  auto mac = up_->manifest.ForOS("darwin");
  if (!s.Available || !mac) {
    return std::unexpected(base::NewError("no update is available; check for updates first"));
  }
  if (s.Downloading || s.Installing) {
    return std::unexpected(base::NewError("an update is already in progress"));
  }
  if (!up_->installer.supported) {
    // Nothing is downloaded for a package this system cannot install.
    s.Error = fmt::format(
        "updates cannot be installed automatically on this system; install version {} from "
        "the download page",
        up_->manifest.Version);
    return std::unexpected(base::NewError(s.Error));
  }
  // The counter is cleared together with the status fields, so the bytes of an earlier download
  // are not taken for this one's.
  up_->got.store(0);
  s.Downloading = true;
  s.Downloaded = 0;
  s.Size = mac->Size;
  s.Error.clear();
  s.Note.clear();
  // The claim carries copies of the file entry and version, so a check that replaces the manifest
  // during the download does not change what is being fetched.
  return UpdateClaim{*mac, up_->manifest.Version};
}

// Needs a claim from claimInstall and lowers its Downloading flag on each way out, whether the
// download failed, the installation is held back or the installer takes over.
base::Error Daemon::finishInstall(const base::Context& ctx, bool automatic,
                                  const UpdateClaim& claim) {
  const control::UpdateFile& file = claim.file;
  const std::string& version = claim.version;
  cfg_.logf("update: downloading {} ({} bytes)", version, file.Size);
  auto pkg = downloadUpdate(ctx, file.File, file.URL, file.SHA256, file.Size);

  // Anything that holds the installation back is asked again now: it may
  // have begun during the download.
  base::Error held;
  if (pkg && backupBusy()) held = errBackupBusy;
  // Only an automatic update gives way to updateBlocker; one the user asked for goes ahead unless
  // a backup or restore runs.
  if (pkg && !held && automatic) {
    if (auto [reason, note] = updateBlocker(); !reason.empty()) {
      waitForQuiet(version, reason, note);
      held = base::Errorf("waits: {}", reason);
    }
  }
  {
    std::lock_guard lock(up_->mu);
    UpdateStatus& s = up_->status;
    s.Downloading = false;
    s.Downloaded = up_->got.load();
    if (!pkg || held) {
      // A failed download replaces the note with an error. A held installation leaves both fields
      // as they are and only returns its reason.
      if (!pkg) s.Note.clear();
      if (!pkg) s.Error = userText(pkg.error());
      return pkg ? held : pkg.error();
    }
    s.Note.clear();
    // Downloading falls and Installing rises under the same lock, so claimInstall finds one of
    // them set throughout. After a successful start Installing stays set.
    s.Installing = true;
  }
  cfg_.logf("update: installing {} from {}", version, *pkg);
  // An error here means the installer was not started. A failure after the start is recorded by
  // the thread in runInstaller.
  if (auto err = runInstaller(*pkg)) {
    std::lock_guard lock(up_->mu);
    up_->status.Installing = false;
    up_->status.Error = userText(err);
    return err;
  }
  return {};
}

// Returns the path of a package whose digest, and size if published, matched. Failed attempts
// leave the part file for the next call to resume; a mismatch deletes it.
base::Result<std::string> Daemon::downloadUpdate(const base::Context& parent,
                                                 const std::string& file, const std::string& url,
                                                 const std::string& sha256, int64_t size) {
  // A transfer an earlier download gave up on has ended by now (it was
  // cancelled); it must not write into the part file any more.
  {
    std::vector<std::thread> strays;
    {
      std::lock_guard lock(up_->stray_mu);
      // The list is taken out under the lock and joined without it, so stray_mu is not held while
      // a thread ends.
      strays.swap(up_->strays);
    }
    for (auto& t : strays) t.join();
  }
  std::string dir = base::JoinPath(cfg_.StateDir, "update");
  if (auto err = base::MkdirAll(dir, 0700)) return std::unexpected(err);
  // Asked even after MkdirAll, since a folder that was already there may have other rights or
  // another owner.
  if (auto err = checkPrivateDir(dir)) return std::unexpected(err);
  std::string pkg = base::JoinPath(dir, packageName(file));
  std::string address = url;
  // Without an address in the manifest the package comes from the default server: "../x/Setup.pkg"
  // is fetched as /download/Setup.pkg.
  if (address.empty()) {
    address = defaultServerURL();
    while (address.ends_with('/')) address.pop_back();
    address += "/download/" + packageName(file);
  }
  // Checked once the address is final, so a published and a built one obey the same rule.
  if (auto err = checkUpdateURL(address)) return std::unexpected(err);

  std::string part = partPath(pkg, sha256);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::string path = base::JoinPath(dir, name);
      // Part files of other packages or digests go; the one that fits this digest stays, to be
      // resumed.
      if (name.ends_with(".part") && path != part) ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  ::unlink((pkg + ".tmp").c_str());

  // The whole download is bounded on the daemon's clock.
  base::MonoTime deadline = clock_->Mono() + kDownloadSpan;
  // Kept across the attempts, so a second stall does not overwrite the stack traces of the first.
  bool reported = false;
  base::Error err;
  for (int n = 1; n <= kAttempts; n++) {
    if (n > 1) {
      setUpdateNote(fmt::format("The download stopped ({}). Trying again, {} of {}.",
                                downloadWhy(err), n, kAttempts));
      cfg_.logf("update: {}; trying again ({} of {})", err, n, kAttempts);
      // The pause ends at the deadline at the latest; the test after it then gives up instead of
      // starting another attempt.
      base::MonoTime until = std::min(deadline, clock_->Mono() + (n - 1) * kRetryStep);
      if (clock_->WaitUntil(parent, until, nullptr) == base::WaitResult::Canceled) {
        err = base::Wrap(parent.Err(), "download");
        break;
      }
    }
    if (clock_->Mono() >= deadline) {
      err = base::Errorf("download: it took longer than {}", base::FormatDuration(kDownloadSpan));
      break;
    }
    err = downloadAttempt(parent, address, part, size, reported);
    // After errStalled the old transfer may still be writing to the part file, so no further
    // attempt may start beside it. The next download joins that thread first.
    if (!err || err.SameAs(errStalled)) break;
  }
  if (err) {
    return std::unexpected(base::WrapAs(
        err, fmt::format("the download did not finish ({}). Update now carries on where it stopped",
                         downloadWhy(err))));
  }

  // The folder is examined again because much time may have passed since the first look.
  if (auto err = checkPrivateDir(dir)) return std::unexpected(err);
  // The digest is taken from the file on disk, not from the stream, so it also covers bytes kept
  // from earlier attempts.
  auto sum = hashFile(part);
  if (!sum) return std::unexpected(sum.error());
  if (size > 0 && sum->second != size) {
    ::unlink(part.c_str());
    return std::unexpected(base::NewError("the download was incomplete; not installed"));
  }
  // A manifest without a digest counts as a mismatch. EqualFold accepts a digest published in
  // upper case.
  if (sha256.empty() || !base::EqualFold(sum->first, sha256)) {
    ::unlink(part.c_str());
    return std::unexpected(base::NewError(
        "the downloaded installer does not match the published checksum; not installed"));
  }
  ::unlink(pkg.c_str());
  // The package gets its final name only after both checks.
  if (::rename(part.c_str(), pkg.c_str()) != 0) {
    return std::unexpected(base::Errno("rename", part, errno));
  }
  return pkg;
}

// Runs fetchInstaller on a thread of its own and watches up_->got for movement. An ordinary error
// lets downloadUpdate try again; errStalled says the thread has not returned.
base::Error Daemon::downloadAttempt(const base::Context& ctx, const std::string& url,
                                    const std::string& part, int64_t size, bool& reported) {
  int64_t have = fileSize(part);
  // A part longer than the published size cannot be the beginning of this package, so it is
  // dropped and the download starts at 0.
  if (size > 0 && size < have) {
    ::unlink(part.c_str());
    have = 0;
  }
  up_->got.store(have);
  // Everything is already on disk and no request is made; downloadUpdate still checks the digest.
  if (size > 0 && size == have) return {};
  if (have > 0) cfg_.logf("update: carrying on from {}", megabytes(have));

  auto result = std::make_shared<TransferResult>();
  auto [tctx, cancel] = base::WithCancel(ctx);
  // The thread may outlive this call as a stray, so it holds copies and a shared result, no
  // references to locals.
  std::thread transfer([this, tctx, url, part, have, size, result] {
    result->Put(fetchInstaller(tctx, url, part, have, size));
  });
  auto finish = [&](base::Error err) {
    cancel();
    transfer.join();
    return err;
  };

  int64_t mark = have;
  base::MonoTime span = clock_->Mono();
  base::Ticker tick(*clock_, kStallTick);
  for (;;) {
    if (auto r = result->Take()) return finish(*r);
    base::WaitResult w = tick.Wait(ctx, &result->ready);
    // Asked again after the wait, so a result that arrived together with a tick or a cancellation
    // is the one returned.
    if (auto r = result->Take()) return finish(*r);
    if (w == base::WaitResult::Canceled) return finish(base::Wrap(ctx.Err(), "download"));
    // Only a tick of the clock may count towards a stall; other wake-ups go round again.
    if (w != base::WaitResult::Elapsed) continue;
    up_->watched.fetch_add(1);
    int64_t got = up_->got.load();
    // Any change counts as movement, a fall too: an answer that starts over sets got back to 0.
    if (got != mark) {
      mark = got;
      span = clock_->Mono();
      continue;
    }
    // With the last change seen at 27 s, the ticks at 36, 45, 54 and 63 s pass here; the one at 72
    // s completes the 45 seconds.
    if (clock_->Mono() - span < kStallSpan) continue;

    std::string text = fmt::format("no data for {} after {}", base::FormatDuration(kStallSpan),
                                   megabytes(mark));
    // The traces are taken before cancel(), while the transfer still stands where it got stuck.
    if (!reported) {
      reported = true;
      saveStacks(std::string(kStallReport), "The update download stopped: " + text + ".");
    }
    cancel();
    base::MonoTime until = clock_->Mono() + kCancelGrace;
    while (!result->Take() && clock_->Mono() < until) {
      // Waits on an empty context, so a cancelled caller does not cut the grace period short. The
      // loop is needed because a wake-up may come without a result.
      if (clock_->WaitUntil(base::Context(), until, &result->ready) == base::WaitResult::Elapsed) {
        break;
      }
    }
    if (result->Take()) {
      transfer.join();
      // The thread has ended, so this is an ordinary error, and the next attempt carries on from
      // the bytes on disk.
      return base::NewError(text);
    }
    saveStacks(std::string(kStallReport),
               "The update download stopped (" + text + ") and did not return when it was cancelled.");
    std::lock_guard lock(up_->stray_mu);
    // A std::thread destroyed while joinable ends the process, so the thread is moved to a list
    // that keeps it until it is joined.
    up_->strays.push_back(std::move(transfer));
    return errStalled;
  }
}

base::Error Daemon::fetchInstaller(const base::Context& ctx, const std::string& url,
                                   const std::string& part, int64_t have, int64_t size) {
  base::HTTPRequest req{.method = "GET", .url = url};
  if (have > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", have)});
  // The limit is for the whole file; count starts at the resumed offset, so bytes already on disk
  // are included.
  const int64_t limit = size > 0 ? size : kUnknownSizeCap;
  auto resumes = [have](const base::HTTPResponse& head) {
    // A 206 is accepted only if it begins exactly at the end of the part file; appending any other
    // range would put bytes in the wrong place.
    return have > 0 && head.status == 206 && rangeStart(head.Header("Content-Range")) == have;
  };

  // The body goes into the part file only for an answer that carries on
  // from what is on disk (206 at that offset) or starts over (200).
  base::UniqueFD fd;
  // When the sink refuses an answer, resp holds just an error, so the status is remembered here.
  int seen = 0;
  const base::Error not_body = base::NewError("not a body to keep");
  base::Error own;  // the sink's own failure, returned unchanged
  int64_t count = 0;
  auto sink = [&](const base::HTTPResponse& head, std::string_view piece) -> base::Error {
    // The file is opened on the first piece, after the status was judged, so a refused answer does
    // not touch what is on disk.
    if (!fd) {
      seen = head.status;
      // O_NOFOLLOW makes the open fail if the part file's name is a symbolic link.
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
      if (resumes(head)) {
        flags |= O_APPEND;
        count = have;
      } else if (head.status == 200) {
        flags |= O_TRUNC;
        up_->got.store(0);
      } else {
        return not_body;
      }
      fd.Reset(::open(part.c_str(), flags, 0700));
      if (!fd) return own = base::Errno("open", part, errno);
    }
    // Tested before writing: with a limit of 1000, a first piece of 1001 bytes is refused and none
    // of it reaches the disk.
    if (count + static_cast<int64_t>(piece.size()) > limit) {
      return own = base::Errorf("download: the server sent more than {}", megabytes(limit));
    }
    if (int e = base::WriteAll(fd.Get(), piece)) return own = base::Errno("write", part, e);
    count += static_cast<int64_t>(piece.size());
    // Raised after the write, so got counts bytes in the file; this is the movement
    // downloadAttempt watches.
    up_->got.store(count);
    return {};
  };

  auto resp = updateHTTP().StreamWithHead(ctx, req, sink);
  if (!resp && own) return own;
  if (!resp && !resp.error().SameAs(not_body)) return base::Wrap(resp.error(), "download");
  if (fd) {
    // A write error may show only at close, so its result is part of the download's.
    if (::close(fd.Release()) != 0) return base::Errno("close", part, errno);
    return {};
  }
  // Nothing was written: the status decides.
  int status = resp ? resp->status : seen;
  if (resp && resumes(*resp)) return {};
  // A 200 whose body brought no piece still means starting over, so the part file is emptied.
  if (status == 200) {
    base::UniqueFD empty(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
    up_->got.store(0);
    return empty ? base::Error() : base::Errno("open", part, errno);
  }
  // The server will not continue from this offset. Without the part file the next attempt sends no
  // Range and gets the whole package; other statuses, such as 503, keep it.
  if (status == 206 || status == 416) {
    ::unlink(part.c_str());
    return base::Errorf("download: the server could not carry on from {}", megabytes(have));
  }
  return base::Errorf("download: the server answered {}", status);
}

void Daemon::saveStacks(const std::string& name, const std::string& message) {
  if (cfg_.StateDir.empty()) return;
  base::Time now = clock_->Now().Local();
  // Drops the fraction of the second but keeps the local offset for the time stamp.
  base::Time whole = base::Time::Unix(now.Unix(), 0, now.Offset());
  std::string text = fmt::format("VELDOR Vrin {} on {}, {}\n{}\n\n{}", zarkel::Version,
                                 up_->installer.os, base::FormatRFC3339(whole), message, Stacks());
  std::string path = base::JoinPath(cfg_.StateDir, name);
  if (auto err = base::WriteFileAtomic(path, text, 0600)) {
    cfg_.logf("update: the stack traces were not saved: {}", err);
  } else {
    cfg_.logf("update: stack traces saved in {}", path);
  }
}

// Returns as soon as the waiting thread runs, so an empty error means started, not installed.
base::Error Daemon::runInstaller(const std::string& package_path) {
  const Installer& inst = up_->installer;
  if (!inst.supported || !inst.runner) {
    return base::NewError("updates cannot be installed automatically on this system");
  }
  std::string dir = base::Dir(package_path);
  if (auto err = checkPrivateDir(dir)) return err;
  std::string log = base::JoinPath(dir, "install.log");
  base::Command cmd = Installer::Command(package_path);
  // The installer is waited for on a thread of its own, so that a failure
  // clears Installing and names the log; on success it stops this service.
  if (up_->installing.joinable()) up_->installing.join();
  // Each run has a flag of its own, shared with its thread, which sets it when the runner has
  // returned, whatever the outcome.
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  up_->reaped = reaped;
  base::Runner* runner = inst.runner;
  up_->installing = std::thread([this, runner, cmd, log, reaped] {
    base::ProcessResult r = runner->Run(base::Context(), cmd);
    if (!r.ok()) {
      std::lock_guard lock(up_->mu);
      up_->status.Installing = false;
      up_->status.Error = fmt::format("the installer failed ({}); details are in {}",
                                      r.error.Message(), log);
      cfg_.logf("update: {}", up_->status.Error);
    }
    reaped->store(true);
  });
  return {};
}

}  // namespace zarkel::client

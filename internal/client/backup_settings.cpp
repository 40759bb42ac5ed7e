// Backup settings, the place where backups go, the local folder checks,
// the ransomware alert's acknowledgement and the backup view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/antivirus/engine.h"
#include "internal/backup/store_client.h"
#include "internal/backup/store_server.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"

namespace zarkel::client {

// The answer when there is a State but it is Anonymous; errNotLoggedIn is for having no State at
// all.
const base::Error errLoginRequired = base::NewError(
    "log in to VELDOR Vrin to use this: an account is free, sign up on your VELDOR Vrin server's "
    "web page");

namespace {

constexpr std::string_view kWriteCheck = ".zarkel-write-test";
// Bounds the list of cleared alerts, which is saved with the State and also sent in each view.
constexpr size_t kMaxAcked = 20;

// Follows links, so a link to a folder counts as a folder. Any stat failure counts as no.
bool isDir(const std::string& p) {
  struct stat sb{};
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Whether two spellings of a folder name one folder: the same file when
// both exist; when neither exists nothing tells them apart.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  bool ha = ::stat(a.c_str(), &sa) == 0;
  bool hb = ::stat(b.c_str(), &sb) == 0;
  // Device and inode together identify a file; an inode number alone can occur again on another
  // disk.
  if (ha && hb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return !ha && !hb;
}

}  // namespace

// Works on the text alone and does not look at the disk, so links are not resolved.
// "/a/./b/../c//" becomes "/a/c", and an empty path becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that the empty element after a trailing slash is visited and
  // skipped; i then moves past the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // ".." takes back the element before it. With nothing left to take back, a relative path
      // keeps it ("../../x" stays as it is), while a rooted one drops it, since "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  return out.empty() ? "." : out;
}

// Keeps the order and the first spelling of each folder. Blank entries and those that clean to "."
// are dropped without an error.
std::vector<std::string> cleanFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) {
    std::string_view t = base::TrimSpace(f);
    if (t.empty()) continue;
    std::string c = cleanPath(t);
    if (c == ".") continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const std::string& o) {
      // Names that differ only in case are merged only if the disk says they are one folder. Where
      // case matters, "/Data" and "/data" can both exist and both stay.
      return o == c || (base::ToLower(o) == base::ToLower(c) && sameFolder(o, c));
    });
    if (!dup) out.push_back(std::move(c));
  }
  return out;
}

// Compares the cleaned texts without regard to case; a folder counts as being inside itself.
bool insidePath(std::string_view path, std::string_view folder) {
  std::string p = base::ToLower(cleanPath(path));
  std::string f = base::ToLower(cleanPath(folder));
  if (p == f) return true;
  // The slash keeps "/data2" from counting as inside "/data". The root already ends in one and
  // must not get a second.
  if (!f.ends_with('/')) f += '/';
  return p.starts_with(f);
}

// More than a test: a missing folder is created, but only if its parent exists. When the drive is
// not connected this gives an error, instead of a new folder tree on the system disk where the
// drive would appear.
base::Error localReady(const std::string& folder) {
  struct stat sb{};
  if (::stat(folder.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return base::Errorf("{} is a file, not a folder", folder);
  }
  if (!isDir(base::Dir(folder))) {
    return base::Errorf("{} is not there: connect the backup drive", folder);
  }
  if (auto err = base::MkdirAll(folder, 0700)) {
    return base::WrapAs(err, fmt::format("cannot create {}: {}", folder, err));
  }
  return {};
}

// Writes a small file for real, because permission bits alone do not show a read-only or a full
// disk. O_NOFOLLOW makes the open fail if the name is a link, so the link's target is not
// truncated.
base::Error writeCheck(const std::string& folder) {
  std::string path = base::JoinPath(folder, kWriteCheck);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  base::Error err;
  if (fd < 0) {
    err = base::Errno("open", path, errno);
  } else {
    // The error is built before close, which could change errno.
    if (::write(fd, "ok", 2) != 2) err = base::Errno("write", path, errno);
    ::close(fd);
  }
  if (err) return base::WrapAs(err, fmt::format("cannot write to {}: {}", folder, err));
  (void)base::RemoveFile(path);
  return {};
}

// The checks that need just the text come first, so a refused choice leaves no new folder and no
// test file behind.
base::Error checkLocalTarget(const std::string& folder, const std::vector<std::string>& folders) {
  if (!folder.starts_with('/')) {
    return base::NewError(
        "the backup folder must be a full path, such as E:\\VELDOR Vrin Backups");
  }
  for (const auto& f : folders) {
    if (insidePath(f, folder)) {
      return base::Errorf("{} is inside the backup folder; choose another place for the copies",
                          f);
    }
  }
  if (auto err = localReady(folder)) return err;
  return writeCheck(folder);
}

std::string defaultStorePath() {
  const char* home = std::getenv("HOME");
  return base::JoinPath(home ? home : "", "VELDOR Vrin Backups");
}

// An address with a colon is IPv6 and needs brackets, or its colons could not be told from the one
// before the port.
std::string targetBase(const control::Node& node) {
  if (node.IP.find(':') != std::string::npos) return "http://[" + node.IP + "]:41822";
  return "http://" + node.IP + ":41822";
}

// 0 means not chosen and gives 14 days, while a negative number switches the lock off: -1 gives 0,
// 0 gives 14 and 30 gives 30.
int64_t storeLockDays(const StoreSettings& s) {
  if (s.LockDays < 0) return 0;
  return s.LockDays == 0 ? 14 : s.LockDays;
}

base::Duration storeLock(const StoreSettings& s) {
  return std::chrono::hours(24 * storeLockDays(s));
}

// Copies the State under mu_, checks the folders and the target without the lock, since disks can
// be slow, and then takes the lock again to store the settings. An account without a login can
// still switch backups off.
base::Error Daemon::SetBackup(const base::Context& ctx, bool enabled, uint32_t target,
                              std::string local, std::vector<std::string> folders,
                              std::string every) {
  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(mu_);
    st = st_;
    api = api_;
    peers = peers_;
  }
  if (!st) return errNotLoggedIn;
  if (enabled && st->Anonymous) return errLoginRequired;

  folders = cleanFolders(folders);
  local = std::string(base::TrimSpace(local));
  if (!local.empty()) {
    local = cleanPath(local);
    // A local folder wins over a device; the two are not stored together.
    target = 0;
  }
  if (every.empty()) every = "1h";
  // Checked even when backups are being switched off, so a stored interval is one that parses and
  // is at least 15 minutes; "10m" is refused.
  if (auto d = base::ParseDuration(every); !d || *d < std::chrono::minutes(15)) {
    return base::NewError("choose how often to back up: 15m, 1h, 6h or 24h");
  }

  if (enabled) {
    if (folders.empty()) return base::NewError("choose at least one folder to back up");
    for (auto& f : folders) {
      if (!f.starts_with('/')) return base::Errorf("{} is not a full path", f);
      struct stat sb{};
      if (::stat(f.c_str(), &sb) != 0) return base::Errorf("folder not found: {}", f);
      // Kept as the path the links lead to: the run and a restore to the
      // original places then meet no link on the way to it, and a folder
      // that is itself a link is backed up as the folder it leads to.
      std::unique_ptr<char, decltype(&::free)> real(::realpath(f.c_str(), nullptr), &::free);
      if (!real) return base::Errorf("folder not found: {}", f);
      f = real.get();
    }
    // Cleaned a second time because two different entries may have led to the same real folder.
    folders = cleanFolders(folders);
    if (!local.empty()) {
      if (auto err = checkLocalTarget(local, folders)) return err;
    } else if (target == 0) {
      return base::NewError("choose the device or the folder that will keep the backups");
    } else if (target == st->NodeID) {
      return base::NewError(
          "to keep the copies on this PC, choose a folder or an external drive here");
    } else {
      auto peer = peerByID(peers, target);
      if (!peer) return base::NewError("that device is not on your network");
      if (!peer->BackupStore) {
        return base::Errorf(
            "{} does not keep backups yet: open VELDOR Vrin there and switch on \"Keep other "
            "devices' backups on this PC\"",
            peer->Name);
      }
    }
  }

  bool changed;
  {
    std::lock_guard lock(mu_);
    // A logout or another login while the folders were checked: these
    // settings belong to a State that is gone.
    if (!st_ || !sameIdentity(*st_, *st)) return errNotLoggedIn;
    BackupSettings& b = st_->Backup;
    changed = b.Target != target || b.Local != local;
    // Kept so that a failure to make the key or to save can put everything back.
    BackupSettings before = b;
    b.Enabled = enabled;
    b.Target = target;
    b.Local = local;
    b.Folders = folders;
    b.Every = every;
    // The key is made once and survives later changes of the settings. A new key has not been
    // escrowed yet, so the mark is cleared with it.
    if (b.Key.empty()) {
      auto key = backup::NewKey();
      if (!key) {
        b = before;
        return key.error();
      }
      b.Key = key->String();
      b.KeyEscrowed = false;
    }
    if (auto err = st_->Save(cfg_.StateDir)) {
      b = before;  // the held State stays what the file says
      return err;
    }
  }
  // The remembered parent belongs to the old place and must not be used for the new one. mu_ has
  // been released by now, so the two locks are not nested.
  if (changed) {
    std::lock_guard lock(bk_->mu);
    bk_->parent.reset();
    bk_->parentPlace.clear();
  }
  if (enabled) {
    // The settings are already saved, so a failed escrow is logged and the call still succeeds.
    if (auto err = escrowKey(ctx, *st, api)) {
      cfg_.logf("backup: key escrow: {} (will retry)", err);
    }
    wakeBackup();
  }
  return {};
}

// An alert is recognised by its First value, so clearing one does not clear a later alert that has
// a different First.
base::Error Daemon::AckBackupAlert() {
  std::lock_guard lock(mu_);
  if (!st_) return errNotLoggedIn;
  auto alert = openAlert(*st_);
  if (!alert) return base::NewError("there is no backup alert to clear");
  auto& acked = st_->Backup.Acked;
  acked.push_back(alert->First);
  // Drops the oldest entries: with 21 in the list, the range from begin to end - 20 is exactly
  // one.
  if (acked.size() > kMaxAcked) acked.erase(acked.begin(), acked.end() - kMaxAcked);
  auto c = alert->Since.Local().ToCivil();
  cfg_.logf("backup: the alert of {} {:02}:{:02} was cleared at this PC", dayMonth(alert->Since),
            c.hour, c.minute);
  return st_->Save(cfg_.StateDir);
}

// Gives the State together with the place, which has either local or node set. A local folder is
// tried first and works without the network; a device needs the network up and must be among the
// peers.
base::Result<std::pair<State, bkPlace>> Daemon::backupPlace() {
  auto [st, peers, up] = backupInputs();
  if (!st) return std::unexpected(errNotLoggedIn);
  if (st->Anonymous) return std::unexpected(errLoginRequired);
  bkPlace place;
  if (!st->Backup.Local.empty()) {
    if (auto err = localReady(st->Backup.Local)) return std::unexpected(err);
    place.local = st->Backup.Local;
  } else if (!up) {
    return std::unexpected(base::NewError("connect the network first"));
  } else if (st->Backup.Target == 0) {
    return std::unexpected(
        base::NewError("choose the device or the folder that keeps the backups first"));
  } else {
    place.node = peerByID(peers, st->Backup.Target);
    if (!place.node) {
      return std::unexpected(base::NewError("the device that keeps the backups is not on your network"));
    }
  }
  return std::pair{std::move(*st), std::move(place)};
}

// An unset node means the local folder. device and create matter only there; the HTTP store gets
// just the address and the source.
base::Result<std::unique_ptr<backup::Store>> Daemon::placeStore(uint32_t source,
                                                                std::string_view device,
                                                                bool create, const bkPlace& place) {
  if (!place.node) {
    auto s = backup::OpenLocal(place.local, source, device, create);
    if (!s) {
      if (base::Is(s.error(), backup::ErrNotFound)) {
        return std::unexpected(base::WrapAs(
            s.error(), fmt::format("there are no backups of that device in {}", place.local)));
      }
      return std::unexpected(s.error());
    }
    return std::make_unique<backup::DirStore>(std::move(*s));
  }
  std::string base = targetBase(*place.node);
  return std::make_unique<backup::HTTPStore>(base, source, storeHTTP().get());
}

base::Result<std::vector<backup::Source>> Daemon::placeSources(const base::Context& ctx,
                                                               const bkPlace& place) {
  if (!place.node) return backup::Server(place.local, {}).Sources();
  return backup::ListSources(ctx, storeHTTP().get(), targetBase(*place.node));
}

// Copies what it needs under mu_ and does the slower work without it. With no login just NetworkUp
// and the default store path are filled in.
BackupView Daemon::GetBackupView() {
  BackupView v;
  v.Store.DefaultPath = defaultStorePath();
  std::optional<State> st;
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(mu_);
    v.NetworkUp = eng_ != nullptr;
    st = st_;
    peers = peers_;
  }
  if (!st) return v;
  const BackupSettings& b = st->Backup;
  v.Enabled = b.Enabled;
  v.Target = b.Target;
  v.Local = b.Local;
  v.Folders = b.Folders;
  // An empty interval leaves the value the view starts with.
  if (!b.Every.empty()) v.Every = b.Every;
  v.KeyEscrowed = b.KeyEscrowed;
  v.Last = st->LastBackup;
  if (b.Enabled) v.Next = nextBackup(*st);
  v.Store.Enabled = st->BackupStore.Enabled;
  v.Store.Path = st->BackupStore.Path;
  v.Store.LockDays = st->BackupStore.LockDays;
  // LockDays is the number as stored and Lock the one in force: a stored 0 shows as 0 and 14.
  v.Store.Lock = storeLockDays(st->BackupStore);
  v.Alert = openAlert(*st);
  v.Acked = b.Acked;

  std::shared_ptr<antivirus::Engine> engine = bk_->engine();
  if (engine && antivirus::Can(engine.get(), "folder")) {
    v.CanScan = true;
    v.Scanner = antivirus::ScannerName(engine.get());
  }
  if (!b.Local.empty()) {
    // localReady creates the folder if only its last level is missing, so asking for the view can
    // have that effect as well.
    if (auto err = localReady(b.Local)) v.LocalError = err.Message();
  }
  for (const auto& p : peers) {
    if (p.BackupStore) v.Targets->push_back({p.ID, p.Name, p.IP, p.Online});
  }
  {
    // snapshot() takes its own mu2_ while bk_->mu is held. Code that holds mu2_ must therefore not
    // wait for bk_->mu.
    std::lock_guard lock(bk_->mu);
    if (bk_->job) v.Running = JobView{bk_->job->progress(), bk_->job->since};
    if (bk_->restore) v.Restore = bk_->restore->snapshot();
    if (bk_->store) std::tie(v.Store.Listening, v.Store.Error) = bk_->store->state();
  }
  if (st->BackupStore.Enabled && !st->BackupStore.Path.empty()) {
    // If the store cannot be read, the count is left as it was and the rest of the view is still
    // returned.
    if (auto list = backup::Server(st->BackupStore.Path, {}).Sources()) {
      v.Store.Sources = static_cast<int64_t>(list->size());
    }
  }
  return v;
}

}  // namespace zarkel::client

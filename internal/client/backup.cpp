// Backup runs in the service: the scheduler task, one job and its result,
// the report for the control server, key escrow and the network's keys.
#include <algorithm>
#include <chrono>

#include "internal/backup/retention.h"
#include "internal/backup/store_client.h"
#include "internal/base/rlimit.h"
#include "internal/base/text.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"

namespace zarkel::client {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// How often backupLoop looks whether a run is due. The interval of the settings is kept by
// nextBackup, so a due run starts at most about one tick late.
constexpr base::Duration kBackupTick = seconds(60);
// Wait after any result that is not OK, cancelled runs and refused attempts included, whatever
// interval is set.
constexpr base::Duration kRetryAfterFailure = minutes(10);
constexpr base::Duration kStoreInfoTimeout = seconds(15);
// How long the other devices' keys are used from memory before ciphers asks the control server
// again.
constexpr base::Duration kKeysAge = minutes(5);
constexpr size_t kMaxSkips = 25;
constexpr size_t kMaxThreatSentences = 5;

// Indexed from 0, while dayMonth gets months counted from 1.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

}  // namespace

std::shared_ptr<BackupFeature> newBackupFeature() { return std::make_shared<BackupFeature>(); }

// The callback is copied under the lock, so SetBackupAntivirus may replace it while the copy is
// still being called. Null when no callback is set.
std::shared_ptr<antivirus::Engine> BackupFeature::engine() {
  std::function<std::shared_ptr<antivirus::Engine>()> fn;
  {
    std::lock_guard lock(mu);
    fn = avEngine;
  }
  return fn ? fn() : nullptr;
}

std::optional<control::AVReport> BackupFeature::report() {
  std::function<std::optional<control::AVReport>()> fn;
  {
    std::lock_guard lock(mu);
    fn = avReport;
  }
  return fn ? fn() : std::nullopt;
}

// Has its own lock, so frequent progress updates from a run do not contend for the lock of the
// whole backup record.
void bkJob::set(const backup::Progress& p) {
  std::lock_guard lock(mu_);
  prog_ = p;
}

backup::Progress bkJob::progress() {
  std::lock_guard lock(mu_);
  return prog_;
}

// The token, the name and the settings are left out on purpose of the comparison: a job that
// started before one of them changed may still store its result.
bool sameIdentity(const State& a, const State& b) {
  return a.ServerURL == b.ServerURL && a.NodeID == b.NodeID && a.PrivateKey == b.PrivateKey;
}

// A value that is too short is not raised to the minimum: "10m" gives one hour, while "15m" is
// taken as it is.
base::Duration backupEvery(std::string_view every) {
  auto d = base::ParseDuration(every);
  if (!d || *d < minutes(15)) return hours(1);
  return *d;
}

// Counts from the start of the last attempt, not its end. With an interval of 1h, a run started at
// 12:00 is followed at 13:00 if it succeeded and at 12:10 if it failed.
base::Time nextBackup(const State& st) {
  if (!st.LastBackup) return {};
  if (!st.LastBackup->OK) return st.LastBackup->Time.Add(kRetryAfterFailure);
  return st.LastBackup->Time.Add(backupEvery(st.Backup.Every));
}

// An alert is recognised by its First value, so acknowledging one does not silence a later alert
// with another First. Alerts that are not ransomware never count as open.
std::optional<backup::Alert> openAlert(const State& st) {
  if (!st.LastBackup || !st.LastBackup->Alert || !st.LastBackup->Alert->Ransomware()) {
    return std::nullopt;
  }
  const auto& acked = st.Backup.Acked;
  if (std::find(acked.begin(), acked.end(), st.LastBackup->Alert->First) != acked.end()) {
    return std::nullopt;
  }
  return st.LastBackup->Alert;
}

std::optional<control::Node> peerByID(const std::vector<control::Node>& peers, uint32_t id) {
  for (const auto& p : peers) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

std::string dayMonth(base::Time t) {
  auto c = t.Local().ToCivil();
  return fmt::format("{} {}", c.day, kMonths[c.month - 1]);
}

// With backup on but no run yet, only the place is reported. Error, counts and alert come from the
// last attempt, so after a failed one the counts are those of that attempt, not of the last good
// backup.
std::optional<control::BackupReport> backupReportOf(const State& st) {
  if (!st.Backup.Enabled) return std::nullopt;
  control::BackupReport r;
  r.Target = st.Backup.Target;
  r.Local = st.Backup.Local;
  if (!st.LastBackup) return r;
  const BackupResult& last = *st.LastBackup;
  r.Time = last.Time;
  r.OK = last.OK;
  r.Error = last.Error;
  r.Files = last.Files;
  r.Bytes = last.Bytes;
  r.Checked = last.Checked;
  r.LockDays = last.LockDays;
  std::optional<backup::Alert> alert = last.Alert;
  // An acknowledged ransomware alert is dropped from the report here; alerts of other levels pass
  // through unchanged.
  if (alert && alert->Ransomware()) alert = openAlert(st);
  if (alert) {
    r.Alert = alert->Level;
    r.AlertSince = alert->Since;
    r.AlertReasons = alert->Reasons;
  }
  return r;
}

std::optional<control::BackupReport> Daemon::backupReport(const State& st) {
  return backupReportOf(st);
}

// Copies everything under one lock, so a step decides on values that belong together and holds no
// daemon lock while it works.
bkInputs Daemon::backupInputs() {
  std::lock_guard lock(mu_);
  return bkInputs{st_, peers_, eng_ != nullptr};
}

// Runs jobs on its own thread, one after the other: while maybeBackup is busy no further tick is
// handled. A wake through bk_wake_ ends the wait early, which is how BackupNow gets a prompt
// start.
void Daemon::backupLoop(const base::Context& ctx) {
  base::Ticker ticker(*clock_, kBackupTick);
  while (ticker.Wait(ctx, &bk_wake_) != base::WaitResult::Canceled) maybeBackup(ctx);
}

// One scheduler step; true when it ran a job or stored a refused attempt.
bool Daemon::maybeBackup(const base::Context& ctx) {
  auto [st, peers, up] = backupInputs();
  if (!st || !st->Backup.Enabled || st->Backup.Folders.empty()) return false;
  const BackupSettings& b = st->Backup;
  // A local folder takes precedence over a target device and needs no network; a target of 0 means
  // no device is chosen.
  if (b.Local.empty() && (b.Target == 0 || !up)) return false;

  bool force;
  {
    std::lock_guard lock(bk_->mu);
    // Reading the flag also clears it, so one request starts at most one run outside the schedule.
    force = std::exchange(bk_->force, false);
    if (bk_->job) return false;
  }
  base::Time now = clock_->Now();
  // Without an earlier result nextBackup gives the zero time, which is never after now, so the
  // first run starts at once.
  if (!force && now.Before(nextBackup(*st))) return false;

  bkPlace place;
  if (!b.Local.empty()) {
    if (auto err = localReady(b.Local)) {
      // The refusal is stored as a result, which shows the reason to the user and also moves the
      // next attempt ten minutes on instead of one tick.
      setBackupResult(*st, BackupResult{.Time = now, .Error = err.Message()});
      return true;
    }
    place.local = b.Local;
  } else {
    place.node = peerByID(peers, b.Target);
    if (!place.node) {
      setBackupResult(
          *st, BackupResult{.Time = now,
                            .Error = "the device that keeps the backups is no longer on your network"});
      return true;
    }
  }
  runBackup(ctx, *st, place);
  return true;
}

// Publishes the job in bk_ so that CancelBackup and backupBusy can find it, does the work through
// backupOnce on the calling thread, then turns the manifest or the error into the stored
// BackupResult.
void Daemon::runBackup(const base::Context& parent, const State& st, const bkPlace& place) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto job = std::make_shared<bkJob>();
  job->cancel = cancel;
  job->since = clock_->Now();
  std::shared_ptr<const backup::Manifest> prev;
  {
    std::lock_guard lock(bk_->mu);
    bk_->job = job;
    // A parent of another place (the target changed meanwhile) is no parent.
    if (bk_->parentPlace == place.Key()) prev = bk_->parent;
  }

  BackupResult r{.Time = job->since};
  std::string done;
  auto made = backupOnce(ctx, st, prev, *job, place);
  cancel();
  if (!made) {
    const base::Error& err = made.error();
    // Both a user's cancel and the end of the service arrive as ErrCanceled. Only when the parent
    // context is still live was it this job alone that was cancelled. Neither case is logged as a
    // failure.
    if (base::Is(err, base::ErrCanceled) && !parent.Done()) {
      r.Error = "cancelled";
    } else {
      r.Error = err.Message();
      if (!base::Is(err, base::ErrCanceled)) cfg_.logf("backup: {}", err);
    }
  } else {
    auto m = std::make_shared<const backup::Manifest>(std::move(*made));
    r.OK = true;
    r.Snapshot = m->Name;
    r.Files = m->Files;
    r.Bytes = m->Bytes;
    r.NewBytes = m->NewBytes;
    r.Skipped = m->Skipped;
    // Only the list is cut, to keep the saved State small: with 40 entries the first 25 are
    // stored, while Skipped keeps the manifest's own figure.
    r.Skips.assign(m->Skips.begin(), m->Skips.begin() + std::min(m->Skips.size(), kMaxSkips));
    r.Checked = m->Checked;
    r.Alert = m->Alert;
    r.LockDays = job->lockDays;
    if (m->Alert) {
      cfg_.logf("backup: ALERT ({}): {}", m->Alert->Level, base::Join(m->Alert->Reasons, " "));
    }
    {
      std::lock_guard lock(bk_->mu);
      // Parent and place change together under the lock; a parent paired with the wrong place
      // would be offered to a store it did not come from.
      bk_->parent = m;
      bk_->parentPlace = place.Key();
    }
    // Shifting by 20 gives whole megabytes, rounded down: 5,767,168 bytes are shown as 5 MB.
    done = fmt::format("backup: {} files ({} MB) to {}, {} MB new, {} skipped, {}", m->Files,
                       m->Bytes >> 20, place.String(), m->NewBytes >> 20, m->Skipped,
                       base::FormatDuration(std::chrono::duration_cast<seconds>(m->Duration)));
  }
  // Covers housekeeping and contact with the store as well, unlike the manifest's own duration in
  // the log line.
  r.Duration = clock_->Now().Sub(job->since).count();
  {
    std::lock_guard lock(bk_->mu);
    if (bk_->job == job) bk_->job.reset();
  }
  setBackupResult(st, std::move(r));
  // Said once the result is in the view.
  if (!done.empty()) cfg_.logf("{}", done);
  // What the run took and has let go (file lists, the manifest's text, the
  // store's answers) goes back to the system rather than staying with the
  // service until the next run.
  base::ReleaseFreedMemory();
}

// The order matters: settings and key first, so a missing key fails before the store is contacted,
// then the store, the parent, the run itself and last the housekeeping.
base::Result<backup::Manifest> Daemon::backupOnce(const base::Context& ctx, const State& st,
                                                  std::shared_ptr<const backup::Manifest> parent,
                                                  bkJob& job, const bkPlace& place) {
  std::vector<std::string> folders, acked, skip_dirs;
  std::string key_text, device;
  uint32_t node_id;
  {
    std::lock_guard lock(mu_);
    // The held State is the one to read, as long as it is still ours.
    const State& cur = (st_ && sameIdentity(*st_, st)) ? *st_ : st;
    folders = cur.Backup.Folders;
    key_text = cur.Backup.Key;
    device = cur.DeviceName;
    node_id = cur.NodeID;
    acked = cur.Backup.Acked;
    // The folder where this device keeps other devices' backups is left out, even if it lies
    // inside a chosen folder. The local target below is left out too, or each run would take in
    // the output of earlier ones.
    if (cur.BackupStore.Enabled && !cur.BackupStore.Path.empty()) {
      skip_dirs.push_back(cur.BackupStore.Path);
    }
  }
  if (!place.local.empty()) skip_dirs.push_back(place.local);

  auto key = backup::ParseKey(key_text);
  if (!key) return std::unexpected(base::NewError("no backup key yet; switch backup off and on again"));
  backup::Cipher cipher(*key);

  auto store = placeStore(node_id, device, true, place);
  if (!store) return std::unexpected(store.error());
  // Only a remote store is asked first. The short timeout makes an unreachable device fail quickly
  // without limiting the run, which uses ctx. For a local folder lockDays stays 0.
  if (auto* remote = dynamic_cast<backup::HTTPStore*>(store->get())) {
    auto [ictx, icancel] = base::WithTimeout(ctx, kStoreInfoTimeout);
    auto info = remote->Info(ictx);
    if (!info) {
      return std::unexpected(base::WrapAs(
          info.error(),
          fmt::format("{} cannot be reached for backups: {}", place.String(), info.error())));
    }
    job.lockDays = info->LockDays;
  }

  // The parent is taken only while the store lists it: a store that
  // switched folders, or lost the snapshot, holds none of its chunks. The
  // run itself asks for the chunks it takes over.
  std::optional<backup::Manifest> latest;
  auto snaps = (*store)->Snapshots(ctx);
  if (parent && (!snaps || std::none_of(snaps->begin(), snaps->end(), [&](const auto& s) {
                   return s.Name == parent->Name;
                 }))) {
    parent.reset();
  }
  // Reached after a restart, a change of place or a lost snapshot. The last listed snapshot is
  // taken as the newest; if it cannot be fetched or opened, the run goes on without a parent.
  if (!parent) {
    if (snaps && !snaps->empty()) {
      const auto& newest = snaps->back();
      if (auto blob = (*store)->GetSnapshot(ctx, newest.Name)) {
        if (auto m = backup::OpenManifest(cipher, newest.Name, *blob)) latest = std::move(*m);
      }
    }
  }
  // Borrowed from parent or latest, both of which live until this method returns, after the run
  // has ended.
  const backup::Manifest* par = parent ? parent.get() : (latest ? &*latest : nullptr);

  backup::RunOptions opts;
  opts.Store = store->get();
  // Across the network each chunk waits a round trip for its answer: more
  // workers keep more small ones in flight.
  if (place.node) opts.Workers = static_cast<int>(backup::kStoreConnections);
  opts.Cipher = &cipher;
  opts.Roots = folders;
  opts.SkipDirs = skip_dirs;
  opts.Parent = par;
  opts.Device = device;
  opts.DeviceID = node_id;
  opts.OnProgress = [&job](const backup::Progress& p) { job.set(p); };
  opts.Acked = acked;
  opts.Threats = backupThreats(folders, par ? par->Time : base::Time{});
  auto m = backup::Run(ctx, opts);
  if (!m) return m;

  // Old snapshots are thinned out only after a successful run. A housekeeping error is logged and
  // does not turn the finished backup into a failure.
  backup::Policy policy{.Within = hours(24), .Daily = 30, .Weekly = 12, .Monthly = 12,
                        .Acked = acked};
  auto hk = backup::Housekeep(ctx, **store, cipher, clock_->Now(), policy);
  if (!hk) {
    cfg_.logf("backup: housekeeping: {}", hk.error());
  } else if (hk->Paused) {
    cfg_.logf(
        "backup: housekeeping paused: the newest backup is marked as possible ransomware, so "
        "nothing older is forgotten");
  } else if (hk->Dropped > 0) {
    cfg_.logf("backup: housekeeping dropped {} old snapshots and {} chunks ({} MB)", hk->Dropped,
              hk->Chunks, hk->Freed >> 20);
  }
  return m;
}

// Builds the sentences on antivirus findings that are handed to the run. Findings without a file
// or outside the backed-up folders are passed over and do not use up one of the five places.
std::vector<std::string> Daemon::backupThreats(const std::vector<std::string>& folders,
                                               base::Time parent_time) {
  std::optional<control::AVReport> report;
  report = bk_->report();
  std::vector<std::string> out;
  if (!report) return out;
  for (const auto& t : report->Threats) {
    if (out.size() >= kMaxThreatSentences) break;
    if (t.File.empty()) continue;
    // An active threat counts whatever its age; a dealt-with one only if found since the parent.
    // With a parent of 12:00, a removed threat from 12:30 is mentioned and one from 11:30 is not.
    // Without a parent only active ones count.
    bool counts = t.Active || (!parent_time.IsZero() && t.Time.After(parent_time));
    if (!counts) continue;
    bool inside = std::any_of(folders.begin(), folders.end(),
                              [&](const std::string& f) { return insidePath(t.File, f); });
    if (!inside) continue;
    std::string s = report->Engine + " found " + t.Name + " in " + t.File;
    if (!t.Time.IsZero()) s += " on " + dayMonth(t.Time);
    if (!t.Status.empty()) s += " (" + base::ToLower(t.Status) + ")";
    out.push_back(s + ".");
  }
  return out;
}

// Writes into the State the job started from only while the daemon still
// holds it: a logout or a new login during a long run must not bring the
// old identity back to disk.
void Daemon::setBackupResult(const State& st, BackupResult result) {
  std::lock_guard lock(mu_);
  if (!st_ || !sameIdentity(*st_, st)) return;
  // An error while saving is ignored; the result still stands in memory, where nextBackup and the
  // report read it.
  st_->LastBackup = std::move(result);
  (void)st_->Save(cfg_.StateDir);
}

// Returns no error when there is nothing to do, so it can be called repeatedly. The daemon's lock
// is released during the request, which is why the State is checked again afterwards.
base::Error Daemon::escrowKey(const base::Context& ctx, const State& st,
                              std::shared_ptr<const control::Client> api) {
  std::string key, token, name;
  {
    std::lock_guard lock(mu_);
    const State& cur = (st_ && sameIdentity(*st_, st)) ? *st_ : st;
    if (cur.Backup.KeyEscrowed || cur.Backup.Key.empty() || !api) return {};
    key = cur.Backup.Key;
    token = cur.NodeToken;
    name = cur.DeviceName;
  }
  // On failure KeyEscrowed stays false, so a later call sends the key again.
  if (auto err = api->PutBackupKey(ctx, token, key, name)) return err;
  std::lock_guard lock(mu_);
  // Only the State that still holds this key learns that it is escrowed.
  if (!st_ || !sameIdentity(*st_, st) || st_->Backup.Key != key) return {};
  st_->Backup.KeyEscrowed = true;
  (void)st_->Save(cfg_.StateDir);
  return {};
}

// Collects a cipher for each device whose key is known and readable; unreadable keys are left out
// without an error, and cipherFor then reports them as missing.
std::map<uint32_t, backup::Cipher> Daemon::ciphers(const base::Context& ctx, const State& st) {
  std::shared_ptr<const control::Client> api;
  std::string own_key, token;
  uint32_t own_id;
  {
    std::lock_guard lock(mu_);
    const State& cur = (st_ && sameIdentity(*st_, st)) ? *st_ : st;
    own_key = cur.Backup.Key;
    own_id = cur.NodeID;
    token = cur.NodeToken;
    api = api_;
  }
  std::map<uint32_t, backup::Cipher> out;
  if (auto k = backup::ParseKey(own_key)) out.emplace(own_id, backup::Cipher(*k));

  std::map<uint32_t, std::string> keys;
  base::Time at;
  {
    std::lock_guard lock(bk_->mu);
    keys = bk_->keys;
    at = bk_->keysAt;
  }
  base::Time now = clock_->Now();
  // A list fetched at 12:00 is still used at 12:04 and renewed at 12:05. If the request fails, the
  // old list stays in use and keysAt is unchanged, so the next call tries again.
  if (api && (at.IsZero() || now.Sub(at) >= kKeysAge)) {
    if (auto list = api->BackupKeys(ctx, token)) {
      // Replaces the list rather than adding to it, so devices no longer listed drop out.
      keys.clear();
      for (const auto& k : list->Keys) keys[k.NodeID] = k.Key;
      std::lock_guard lock(bk_->mu);
      bk_->keys = keys;
      bk_->keysAt = now;
    }
  }
  for (const auto& [id, text] : keys) {
    // The own key was put in first and wins over the copy the server holds for this device.
    if (out.contains(id)) continue;
    if (auto k = backup::ParseKey(text)) out.emplace(id, backup::Cipher(*k));
  }
  return out;
}

base::Result<backup::Cipher> Daemon::cipherFor(const base::Context& ctx, const State& st,
                                               uint32_t node) {
  auto all = ciphers(ctx, st);
  auto it = all.find(node);
  if (it == all.end()) {
    return std::unexpected(base::NewError("no key for that device's backups is on file"));
  }
  return it->second;
}

// Only checks and asks: the run happens later in backupLoop, so no error here means the request
// was accepted, not that the backup succeeded. The outcome appears in LastBackup.
base::Error Daemon::BackupNow() {
  auto [st, peers, up] = backupInputs();
  if (!st) return errNotLoggedIn;
  const BackupSettings& b = st->Backup;
  if (!b.Enabled || (b.Target == 0 && b.Local.empty())) {
    return base::NewError("backup is not set up yet");
  }
  if (!b.Local.empty()) {
    if (auto err = localReady(b.Local)) return err;
  } else if (!up) {
    return base::NewError("connect the network first");
  }
  {
    std::lock_guard lock(bk_->mu);
    if (bk_->job) return base::NewError("a backup is already running");
    bk_->force = true;
  }
  // Comes after force is set, so that the woken loop finds the request.
  wakeBackup();
  return {};
}

// Signals and returns without waiting for the work to stop. The copied pointers keep job and
// restore alive even if they are replaced in bk_ meanwhile.
void Daemon::CancelBackup() {
  std::shared_ptr<bkJob> job;
  std::shared_ptr<bkRestore> restore;
  {
    std::lock_guard lock(bk_->mu);
    job = bk_->job;
    restore = bk_->restore;
  }
  if (job) job->cancel();
  if (restore && restore->snapshot().Running) restore->cancel();
}

void Daemon::SetBackupAntivirus(std::function<std::shared_ptr<antivirus::Engine>()> engine,
                                std::function<std::optional<control::AVReport>()> report) {
  std::lock_guard lock(bk_->mu);
  bk_->avEngine = std::move(engine);
  bk_->avReport = std::move(report);
}

// The job pointer is cleared when a run ends, but a finished restore may stay in place, so its
// Running flag decides.
bool Daemon::backupBusy() {
  std::lock_guard lock(bk_->mu);
  return bk_->job || (bk_->restore && bk_->restore->snapshot().Running);
}

}  // namespace zarkel::client

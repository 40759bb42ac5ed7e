// Backup in the service: the records the local API and the front ends
// exchange, the backup record the Daemon owns (its own lock, bkMu), and the
// rules of the settings, places and holding areas that need no daemon.
//
// The daemon's backup work is spread by concern: backup.cpp (scheduler,
// runs, report, key escrow and the other devices' keys), backup_settings.cpp
// (settings, places, the view, the alert), backup_store.cpp (the store
// service for other devices and the private-network connections),
// backup_restore.cpp (browsing and restoring) and backup_routes.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/backup/restore.h"
#include "internal/backup/run.h"
#include "internal/backup/snapshot.h"
#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/records.h"
#include "internal/client/state.h"
#include "internal/control/records.h"

namespace zarkel::antivirus {
class Engine;
}

namespace zarkel::client {

// The body of POST /backup/settings.
struct BackupRequest {
  bool Enabled = false;
  uint32_t Target = 0;
  std::string Local;
  std::vector<std::string> Folders;
  std::string Every;
};

// A running backup job as the view shows it.
struct JobView {
  backup::Progress Progress;
  base::Time Since;
};

// A device that keeps backups and could be the target.
struct TargetView {
  uint32_t ID = 0;
  std::string Name;
  std::string IP;
  bool Online = false;
};

// The store service for other devices as the view shows it.
struct StoreView {
  bool Enabled = false;
  std::string Path;
  int64_t LockDays = 0;
  std::string DefaultPath;
  int64_t Lock = 14;  // lock days in force
  bool Listening = false;
  std::string Error;
  int64_t Sources = 0;
};

// A restore as the view shows it.
struct RestoreView {
  bool Running = false;
  base::Time Since;
  backup::Progress Progress;
  std::optional<backup::RestoreResult> Result;
  std::string Error;  // "cancelled" when cancelled
  std::string Dest;
};

// GET /backup and the answer of every backup POST that succeeds.
struct BackupView {
  bool Enabled = false;
  uint32_t Target = 0;
  std::string Local;
  std::string LocalError;
  std::optional<std::vector<std::string>> Folders = std::vector<std::string>{};
  std::string Every = "1h";
  bool KeyEscrowed = false;
  bool NetworkUp = false;
  std::optional<std::vector<TargetView>> Targets = std::vector<TargetView>{};
  std::optional<JobView> Running;
  std::optional<BackupResult> Last;
  base::Time Next;
  StoreView Store;
  std::optional<RestoreView> Restore;
  std::optional<backup::Alert> Alert;
  std::optional<std::vector<std::string>> Acked = std::vector<std::string>{};
  bool CanScan = false;
  std::string Scanner;
};

// An entry of GET /backup/sources.
struct SourceView {
  uint32_t ID = 0;
  std::string Name;
  int64_t Snapshots = 0;
  base::Time Latest;
  bool This = false;
  bool HasKey = false;
};

// An entry of GET /backup/browse.
struct EntryView {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  base::Time ModTime;
};

// The body of POST /backup/restore.
struct RestoreRequest {
  uint32_t Source = 0;
  std::string Snapshot;
  std::vector<std::string> Paths;
  std::string Dest;
  bool Scan = false;
};

// What the backup steps read of the daemon at once: the State, the peers
// and whether the tunnel is up.
struct bkInputs {
  std::optional<State> st;
  std::vector<control::Node> peers;
  bool up = false;
};

// Where backups go: a local folder, or the device that keeps them.
struct bkPlace {
  std::string local;
  std::optional<control::Node> node;
  std::string String() const { return node ? node->Name : local; }
  // Which store this is, for telling whether a parent came from it: the
  // folder, or the device's node id (names change).
  std::string Key() const { return node ? "device " + std::to_string(node->ID) : "folder " + local; }
};

// One backup job (and the first part of a restore job).
struct bkJob {
  base::CancelFunc cancel;
  base::Time since;
  int64_t lockDays = 0;  // announced by the target's store service

  // The progress callback handed to the engine.
  void set(const backup::Progress& p);
  backup::Progress progress();

 private:
  std::mutex mu_;
  backup::Progress prog_;
};

// One restore: the job, then where it restores to and its outcome.
struct bkRestore : bkJob {
  std::string dest;
  // A copy of the view with the job's progress, start and folder.
  RestoreView snapshot();
  // Sets the outcome once the task is done.
  void finish(std::optional<backup::RestoreResult> result, std::string error);

 private:
  std::mutex mu2_;
  RestoreView view_{.Running = true};
};

// The running store service for other devices.
struct bkStore {
  base::CancelFunc cancel;
  std::thread task;  // joined by stopBackupStore
  std::string root;
  int64_t lockDays = 0;

  void set(bool listening, std::string err);
  std::pair<bool, std::string> state();

 private:
  std::mutex mu_;
  bool listening_ = false;
  std::string err_;
};

// The holding area of a checked restore: files wait here, in a folder
// only this service can enter, until the scanner has looked at them.
class holding {
 public:
  // dest: the restore folder, or empty for the original places (the
  // holding folder is then made in TMPDIR, else /tmp).
  explicit holding(std::string dest);
  // Makes the holding folder with mkdtemp (mode 0700): "cannot make a
  // folder in %s to check the restored files in: %v" when it cannot be.
  base::Error make();
  // Where the file bound for final_path waits; empty before make worked.
  std::string path(std::string_view final_path);
  std::vector<std::string> list();
  // Deletes the holding folders with everything inside.
  void remove();

 private:
  std::string dest_;
  std::mutex mu_;
  std::string root_;
  std::set<std::string> roots_;
};

// The daemon's backup fields, guarded by mu (bkMu). Taken with no other
// daemon lock held; a job's, restore's or store's own lock may be taken
// inside it.
struct BackupFeature {
  std::mutex mu;
  std::shared_ptr<bkJob> job;
  bool force = false;
  // The last snapshot this service stored, and the place (bkPlace::Key) it
  // went to: the parent of the next run there, if the store still lists it.
  std::shared_ptr<const backup::Manifest> parent;
  std::string parentPlace;
  std::map<std::string, std::shared_ptr<const backup::Manifest>> cache;
  std::map<uint32_t, std::string> keys;
  base::Time keysAt;
  std::shared_ptr<bkRestore> restore;
  std::shared_ptr<bkStore> store;
  // Held while the store setting is saved and while the store service
  // starts or stops, so the service always ends as the setting says.
  // Taken before mu (and before the daemon's lock).
  std::mutex storeSetMu;
  std::shared_ptr<const base::HTTPClient> http;

  // The antivirus engine a checked restore and the view ask, and the last
  // antivirus report whose findings a backup run mentions. Empty: no
  // engine, no report.
  std::function<std::shared_ptr<antivirus::Engine>()> avEngine;
  std::function<std::optional<control::AVReport>()> avReport;
  // The two above, called outside mu.
  std::shared_ptr<antivirus::Engine> engine();
  std::optional<control::AVReport> report();
};

std::shared_ptr<BackupFeature> newBackupFeature();

// The error for a device registered without an account.
extern const base::Error errLoginRequired;

// When the next scheduled run is due (the zero time: at once).
base::Time nextBackup(const State& st);
// The interval of the settings' text: under 15 minutes or unreadable
// counts as one hour.
base::Duration backupEvery(std::string_view every);
// The open ransomware alert of the last result, if not acknowledged.
std::optional<backup::Alert> openAlert(const State& st);
std::optional<control::Node> peerByID(const std::vector<control::Node>& peers, uint32_t id);
// Whether two States are the same identity (same server, device and key):
// a save after a long wait writes only into the State it started from.
bool sameIdentity(const State& a, const State& b);

// Lexical cleaning: duplicate separators, "." and ".." resolved.
std::string cleanPath(std::string_view p);
// The settings' folder list cleaned, empty entries dropped, duplicates
// dropped: exact duplicates always, and ones differing only in letter case
// when the folder's file system ignores case.
std::vector<std::string> cleanFolders(const std::vector<std::string>& folders);
// Whether the file system holding path (or its nearest existing folder)
// tells names apart by letter case.
bool caseSensitiveFS(const std::string& path);
bool insidePath(std::string_view path, std::string_view folder);
base::Error localReady(const std::string& folder);
base::Error checkLocalTarget(const std::string& folder, const std::vector<std::string>& folders);
// Writes and removes the check file in folder.
base::Error writeCheck(const std::string& folder);
std::string defaultStorePath();
std::string targetBase(const control::Node& node);
// The lock days of the store settings: -1 no lock (0 days), 0 the default.
int64_t storeLockDays(const StoreSettings& s);
base::Duration storeLock(const StoreSettings& s);
// "3 March" of a time in local time.
std::string dayMonth(base::Time t);
// The file path of an antivirus resource ("file:_/a/b", "/zip->inner").
std::string threatPath(std::string_view resource);
class Mux;
class Daemon;
// Registers the backup routes of the local API.
void backupRoutes(Mux& mux, Daemon& d);

// The report sent with every map request; none while backup is off.
std::optional<control::BackupReport> backupReportOf(const State& st);

}  // namespace zarkel::client

namespace zarkel::base::json {

#define ZARKEL_BACKUP_RECORD(T, ...)                        \
  template <>                                               \
  struct Record<zarkel::client::T> {                        \
    using R = zarkel::client::T;                            \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple(__VA_ARGS__); \
  }

ZARKEL_BACKUP_RECORD(BackupRequest, F("enabled", &R::Enabled), F("target", &R::Target),
                     F("local", &R::Local), F("folders", &R::Folders), F("every", &R::Every));
ZARKEL_BACKUP_RECORD(TargetView, F("id", &R::ID), F("name", &R::Name), F("ip", &R::IP),
                     F("online", &R::Online));
ZARKEL_BACKUP_RECORD(StoreView, F("enabled", &R::Enabled), F("path", &R::Path),
                     F("lock_days", &R::LockDays, kOmitEmpty),
                     F("default_path", &R::DefaultPath), F("lock", &R::Lock),
                     F("listening", &R::Listening), F("error", &R::Error, kOmitEmpty),
                     F("sources", &R::Sources));
ZARKEL_BACKUP_RECORD(RestoreView, F("running", &R::Running), F("since", &R::Since),
                     F("progress", &R::Progress), F("result", &R::Result, kOmitEmpty),
                     F("error", &R::Error, kOmitEmpty), F("dest", &R::Dest, kOmitEmpty));
ZARKEL_BACKUP_RECORD(BackupView, F("enabled", &R::Enabled), F("target", &R::Target),
                     F("local", &R::Local), F("local_error", &R::LocalError, kOmitEmpty),
                     F("folders", &R::Folders), F("every", &R::Every),
                     F("key_escrowed", &R::KeyEscrowed), F("network_up", &R::NetworkUp),
                     F("targets", &R::Targets), F("running", &R::Running, kOmitEmpty),
                     F("last", &R::Last, kOmitEmpty), F("next", &R::Next), F("store", &R::Store),
                     F("restore", &R::Restore, kOmitEmpty), F("alert", &R::Alert, kOmitEmpty),
                     F("acked", &R::Acked), F("can_scan", &R::CanScan),
                     F("scanner", &R::Scanner, kOmitEmpty));
ZARKEL_BACKUP_RECORD(SourceView, F("id", &R::ID), F("name", &R::Name),
                     F("snapshots", &R::Snapshots), F("latest", &R::Latest), F("this", &R::This),
                     F("has_key", &R::HasKey));
ZARKEL_BACKUP_RECORD(EntryView, F("name", &R::Name), F("path", &R::Path), F("dir", &R::Dir),
                     F("size", &R::Size), F("mod_time", &R::ModTime));
ZARKEL_BACKUP_RECORD(RestoreRequest, F("source", &R::Source), F("snapshot", &R::Snapshot),
                     F("paths", &R::Paths), F("dest", &R::Dest), F("scan", &R::Scan));

#undef ZARKEL_BACKUP_RECORD

// The job's progress at the top level, then its start.
template <>
struct Codec<zarkel::client::JobView> {
  static Value Encode(const zarkel::client::JobView& j) {
    Value v = Codec<zarkel::backup::Progress>::Encode(j.Progress);
    v["since"] = Codec<Time>::Encode(j.Since);
    return v;
  }
  static Error Decode(const Value& v, zarkel::client::JobView& out, std::string_view where) {
    if (auto err = Codec<zarkel::backup::Progress>::Decode(v, out.Progress, where)) return err;
    if (v.is_object()) {
      for (const auto& [key, item] : v.items()) {
        if (detail::KeyMatches(key, "since", false)) {
          if (auto err = Codec<Time>::Decode(item, out.Since, where)) return err;
        }
      }
    }
    return {};
  }
  static bool Empty(const zarkel::client::JobView&) { return false; }
};

}  // namespace zarkel::base::json

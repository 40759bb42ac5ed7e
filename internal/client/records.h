// The feature records state.json embeds: backup, the backup store, the last
// backup's result, unattended remote-desktop grants and the update choice.
// They are plain data here; the features that own them give them meaning.
// Keys are written in the order listed (see base/json.h for the rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/backup/snapshot.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zarkel::client {

// The state's "backup" member.
struct BackupSettings {
  bool Enabled = false;
  uint32_t Target = 0;               // node id keeping the backups; 0 with Local or none
  std::string Local;                 // local target folder, absolute and cleaned
  std::vector<std::string> Folders;  // absolute and cleaned
  std::string Every;                 // "15m", "1h", "6h" or "24h"
  std::string Key;                   // secret: 64 lower-case hexadecimal characters
  bool KeyEscrowed = false;          // the control server holds Key
  std::vector<std::string> Acked;    // acknowledged alert snapshots, oldest first

  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// The state's "backup_store" member: keeping other devices' backups here.
struct StoreSettings {
  bool Enabled = false;
  std::string Path;
  int64_t LockDays = 0;  // -1 no lock, 0 the default, else 1 to 365

  friend bool operator==(const StoreSettings&, const StoreSettings&) = default;
};

// The outcome of one backup run (the state's "last_backup").
struct BackupResult {
  base::Time Time;  // start of the job, or the moment of a refused attempt
  bool OK = false;
  std::string Error;  // "cancelled" when the user cancelled
  std::string Snapshot;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t NewBytes = 0;
  int64_t Skipped = 0;
  int64_t Duration = 0;             // the whole job, in nanoseconds
  std::vector<backup::Skip> Skips;  // the first 25
  bool Checked = false;
  std::optional<backup::Alert> Alert;
  int64_t LockDays = 0;  // announced by the target device's store

  friend bool operator==(const BackupResult&, const BackupResult&) = default;
};

// A device allowed to take over this PC without the PIN.
struct RemoteGrant {
  std::string Key;   // its WireGuard public key, base64 as the server gives it
  std::string Name;  // its name when the grant was made

  friend bool operator==(const RemoteGrant&, const RemoteGrant&) = default;
};

// The state's "update" member.
struct UpdateSettings {
  bool Auto = false;  // install updates without asking

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

}  // namespace zarkel::client

namespace zarkel::base::json {

#define ZARKEL_CLIENT_RECORD(T, ...)                        \
  template <>                                               \
  struct Record<zarkel::client::T> {                        \
    using R = zarkel::client::T;                            \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple(__VA_ARGS__); \
  }

ZARKEL_CLIENT_RECORD(BackupSettings, F("enabled", &R::Enabled), F("target", &R::Target),
                     F("local", &R::Local, kOmitEmpty), F("folders", &R::Folders),
                     F("every", &R::Every), F("key", &R::Key, kOmitEmpty),
                     F("key_escrowed", &R::KeyEscrowed), F("acked", &R::Acked, kOmitEmpty));
ZARKEL_CLIENT_RECORD(StoreSettings, F("enabled", &R::Enabled), F("path", &R::Path),
                     F("lock_days", &R::LockDays, kOmitEmpty));
ZARKEL_CLIENT_RECORD(BackupResult, F("time", &R::Time), F("ok", &R::OK),
                     F("error", &R::Error, kOmitEmpty), F("snapshot", &R::Snapshot, kOmitEmpty),
                     F("files", &R::Files), F("bytes", &R::Bytes), F("new_bytes", &R::NewBytes),
                     F("skipped", &R::Skipped), F("duration", &R::Duration),
                     F("skips", &R::Skips, kOmitEmpty), F("checked", &R::Checked, kOmitEmpty),
                     F("alert", &R::Alert, kOmitEmpty), F("lock_days", &R::LockDays, kOmitEmpty));
ZARKEL_CLIENT_RECORD(RemoteGrant, F("key", &R::Key), F("name", &R::Name));
ZARKEL_CLIENT_RECORD(UpdateSettings, F("auto", &R::Auto));

#undef ZARKEL_CLIENT_RECORD

}  // namespace zarkel::base::json

// The device's persisted state: its identity and every choice the user made
// at run time, kept in state.json in the state folder, with state.json.bak
// as the last copy that decoded.
//
// The file is one JSON object with two-space indentation and no newline at
// the end, keys in the order of State's fields below. It holds secrets
// (private_key, node_token, relay_token, the backup key) in plain text,
// protected by its place and modes only: the file is 0600 in a folder made
// 0700. No call here puts file content into an error or a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/client/records.h"
#include "internal/control/control.h"
#include "internal/keys/keys.h"

namespace zarkel::client {

// File names inside the state folder. Temporaries of Save are named
// kStateTmpPrefix followed by a suffix unique to the process and the save.
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateBackup = "state.json.bak";
inline constexpr std::string_view kStateTmpPrefix = "state.json.tmp";

struct State {
  std::string ServerURL;  // the control server this device is registered with
  std::string Email;      // empty for a device registered without an account
  std::string DeviceName;
  std::string PrivateKey;  // secret: base64 of the 32-byte Curve25519 key
  std::string NodeToken;   // secret: as the server issued it
  uint32_t NodeID = 0;
  std::string NodeIP;
  uint32_t NetworkID = 0;
  std::string NetworkName;
  std::string NetworkCIDR;
  std::string RelayAddr;    // host:port; empty means no relay
  std::string RelayToken;   // secret: 32 hexadecimal characters
  int64_t PollSeconds = 0;  // 0 or less means 15 s
  std::vector<control::Node> Peers;
  bool Anonymous = false;  // registered without an account
  std::string VrinID;      // nine digits
  control::Exit Exit;      // the chosen public server; ID 0 means none
  BackupSettings Backup;
  StoreSettings BackupStore;
  std::optional<BackupResult> LastBackup;
  uint32_t Via = 0;  // node id whose network this device uses; 0 means off
  bool ShareOff = false;
  bool RemoteOn = false;
  std::vector<RemoteGrant> RemoteUnattended;
  UpdateSettings Update;
  std::vector<control::Service> Services;
  bool FileShareOn = false;  // only read here

  // Writes the State to folder/state.json. An empty folder writes nothing
  // and succeeds. The folder and its missing parents are made 0700 (an
  // existing folder keeps its mode). The new content goes to a temporary
  // sibling of its own (0600, synced); a present state.json that decodes
  // becomes state.json.bak; the temporary becomes state.json; the folder is
  // synced. Saves of one process are serialised, so every save's renames
  // happen together and no two saves share a temporary. On failure the
  // previous state.json (or, after the first rename, state.json.bak) stays
  // in place and the temporary is removed. Temporaries left behind by
  // processes that no longer run are removed after a successful save, also
  // one that finds state.json holding its content already and only syncs it.
  base::Error Save(const std::string& folder) const;

  // The device key: PrivateKey parsed, the field left as it is (a text that
  // is not base64 of 32 bytes fails); or, when PrivateKey is empty, a new
  // key whose base64 text is stored in PrivateKey (left empty when the
  // random source fails). Does not save.
  base::Result<keys::PrivateKey> EnsureKey();

  friend bool operator==(const State&, const State&) = default;
};

// The State of folder/state.json, or when that cannot be read or decoded,
// of folder/state.json.bak. When neither can be used the error is that of
// state.json (a missing file matches base::ErrNotExist). An empty folder
// has no state: the error is the "does not exist" one of state.json.
base::Result<State> LoadState(const std::string& folder);

// Reads one file into a new State. A read failure comes back unchanged; a
// file that is not a JSON object of the State's shape fails with
// "<base name>: <decoder's text>". Unknown keys are ignored, missing ones
// keep their zero values.
base::Result<State> readState(const std::string& path);

// Creates or truncates path with mode 0600, writes all of data and flushes
// it to disk. A write or flush failure is the result (the file is closed
// and left as it is); else the result of the close.
base::Error writeSynced(const std::string& path, std::string_view data);

// Removes state.json.bak and every temporary of Save (a failure other than
// "does not exist" stops at once and is the result), then state.json
// ("does not exist" counts as success). An empty folder removes nothing.
base::Error Delete(const std::string& folder);

}  // namespace zarkel::client

namespace zarkel::base::json {

template <>
struct Record<zarkel::client::State> {
  using R = zarkel::client::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::tuple(
      F("server_url", &R::ServerURL), F("email", &R::Email, kOmitEmpty),
      F("device_name", &R::DeviceName), F("private_key", &R::PrivateKey),
      F("node_token", &R::NodeToken), F("node_id", &R::NodeID), F("node_ip", &R::NodeIP),
      F("network_id", &R::NetworkID), F("network_name", &R::NetworkName),
      F("network_cidr", &R::NetworkCIDR), F("relay_addr", &R::RelayAddr),
      F("relay_token", &R::RelayToken), F("poll_seconds", &R::PollSeconds), F("peers", &R::Peers),
      F("anonymous", &R::Anonymous, kOmitEmpty), F("vrin_id", &R::VrinID, kOmitEmpty),
      F("exit", &R::Exit), F("backup", &R::Backup), F("backup_store", &R::BackupStore),
      F("last_backup", &R::LastBackup, kOmitEmpty), F("via", &R::Via), F("share_off", &R::ShareOff),
      F("remote_on", &R::RemoteOn), F("remote_unattended", &R::RemoteUnattended, kOmitEmpty),
      F("update", &R::Update), F("services", &R::Services, kOmitEmpty),
      F("file_share_on", &R::FileShareOn, kOmitEmpty));
};

}  // namespace zarkel::base::json

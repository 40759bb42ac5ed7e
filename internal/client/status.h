// The status record: one JSON object telling the front ends (command line,
// tray, app page) everything they show about the service. GET /status
// answers it; so do several other routes after their change.
//
// Keys are written in the order of the fields below (see base/json.h for
// the rules: empty lists are null, kOmitEmpty keys are left out when empty,
// times are RFC 3339 with the zero time standing for "never").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/records.h"
#include "internal/control/records.h"

namespace zarkel::client {

// A peer of the network as the server sent it, with the tunnel's view of it.
struct PeerStatus : control::Node {
  base::Time LastHandshake;  // zero when none is known
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool Connected = false;  // a handshake less than 180 s ago
  std::string Path;        // "direct <addr:port>", "relay", "searching", "unknown"; "" while down

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// The public server in use.
struct ExitStatus {
  control::Exit Location;
  bool Running = false;
  bool Connected = false;
  std::string Endpoint;
  base::Time Since;
  base::Time LastHandshake;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  std::string Error;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The device whose network this device uses.
struct ViaStatus {
  control::Node Device;
  bool Active = false;
  bool Connected = false;
  base::Time Since;
  base::Time LastHandshake;
  uint64_t RxBytes = 0;  // downloaded since via became active
  uint64_t TxBytes = 0;  // uploaded
  std::string Error;

  friend bool operator==(const ViaStatus&, const ViaStatus&) = default;
};

// Sharing this device's connection with the other devices.
struct ShareStatus {
  bool Enabled = false;
  int64_t Flows = 0;  // forwarded flows alive now
  int64_t Total = 0;  // forwarded flows ever opened
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;

  friend bool operator==(const ShareStatus&, const ShareStatus&) = default;
};

// Self-update.
struct UpdateStatus {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Supported = false;
  bool Auto = false;
  base::Time CheckedAt;
  std::string Error;
  bool Downloading = false;
  int64_t Downloaded = 0;
  int64_t Size = 0;
  bool Installing = false;
  std::string Note;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// One remote-desktop session as the status shows it.
struct SessionStatus {
  int64_t ID = 0;
  std::string Peer;  // the other device's name
  uint32_t PeerID = 0;
  bool Viewer = false;  // this device is the viewing side
  bool Guest = false;
  base::Time Until;
  std::string Who;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// Remote desktop of this device.
struct RemoteStatus {
  bool Enabled = false;
  bool Ready = false;  // a screen agent can be reached
  int64_t Active = 0;  // viewers connected now
  bool Signin = false;
  std::string PIN;  // only while enabled; left out of what non-administrators read
  std::vector<RemoteGrant> Unattended;
  std::vector<SessionStatus> Sessions;
  // Why other devices cannot reach this PC's viewer port (another program
  // holds it, say); empty while the service listens there.
  std::string ListenError;

  friend bool operator==(const RemoteStatus&, const RemoteStatus&) = default;
};

// One program this device shares.
struct ServiceStatus : control::Service {
  std::string Address;  // how other devices reach it
  int64_t Flows = 0;
  int64_t Total = 0;
  std::string Error;
  bool Direct = false;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Shared folders; not offered on this platform.
struct FileShareStatus {
  bool Supported = false;
  bool Enabled = false;
  std::string Error;

  friend bool operator==(const FileShareStatus&, const FileShareStatus&) = default;
};

struct Status {
  std::string Version;
  std::string State;  // "needs_login", "connecting", "disconnected", "connected"
  bool LoggedIn = false;
  bool Running = false;
  base::Time Since;
  std::string RelayAddr;
  bool RelayConnected = false;
  std::string PublicAddr;  // always written
  std::vector<std::string> Endpoints;
  std::string ServerURL;
  std::string Email;
  control::Node Node;
  control::Network Network;
  std::string Interface;
  std::vector<PeerStatus> Peers;  // null when none
  base::Time LastSync;
  std::string LastError;
  std::optional<ExitStatus> Exit;
  std::optional<ViaStatus> Via;
  ShareStatus Share;
  std::string Hostname;
  std::string InternetIP;
  base::Time InternetAt;
  UpdateStatus Update;
  RemoteStatus Remote;
  std::optional<std::vector<ServiceStatus>> Services;  // null without a State, else a list
  FileShareStatus FileShare;
  std::string BackupAlert;

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace zarkel::client

namespace zarkel::base::json {

#define ZARKEL_STATUS_RECORD(T, ...)                        \
  template <>                                               \
  struct Record<zarkel::client::T> {                        \
    using R = zarkel::client::T;                            \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple(__VA_ARGS__); \
  }

// A peer's keys are the node's, as the server sent them, then the tunnel's.
ZARKEL_STATUS_RECORD(PeerStatus, F("id", &R::ID), F("name", &R::Name), F("ip", &R::IP),
                     F("public_key", &R::PublicKey), F("os", &R::OS), F("online", &R::Online),
                     F("last_seen", &R::LastSeen), F("exit_node", &R::ExitNode),
                     F("backup_store", &R::BackupStore), F("share_net", &R::ShareNet),
                     F("remote", &R::RemoteCtl), F("endpoints", &R::Endpoints, kOmitEmpty),
                     F("vrin_id", &R::VrinID, kOmitEmpty), F("services", &R::Services, kOmitEmpty),
                     F("last_handshake", &R::LastHandshake), F("rx_bytes", &R::RxBytes),
                     F("tx_bytes", &R::TxBytes), F("connected", &R::Connected),
                     F("path", &R::Path));
ZARKEL_STATUS_RECORD(ExitStatus, F("location", &R::Location), F("running", &R::Running),
                     F("connected", &R::Connected), F("endpoint", &R::Endpoint, kOmitEmpty),
                     F("since", &R::Since), F("last_handshake", &R::LastHandshake),
                     F("rx_bytes", &R::RxBytes), F("tx_bytes", &R::TxBytes),
                     F("error", &R::Error, kOmitEmpty));
ZARKEL_STATUS_RECORD(ViaStatus, F("device", &R::Device), F("active", &R::Active),
                     F("connected", &R::Connected), F("since", &R::Since),
                     F("last_handshake", &R::LastHandshake), F("rx_bytes", &R::RxBytes),
                     F("tx_bytes", &R::TxBytes), F("error", &R::Error, kOmitEmpty));
ZARKEL_STATUS_RECORD(ShareStatus, F("enabled", &R::Enabled), F("flows", &R::Flows),
                     F("total", &R::Total), F("rx_bytes", &R::RxBytes), F("tx_bytes", &R::TxBytes));
ZARKEL_STATUS_RECORD(UpdateStatus, F("current", &R::Current), F("latest", &R::Latest, kOmitEmpty),
                     F("available", &R::Available), F("supported", &R::Supported),
                     F("auto", &R::Auto), F("checked_at", &R::CheckedAt),
                     F("error", &R::Error, kOmitEmpty), F("downloading", &R::Downloading),
                     F("downloaded", &R::Downloaded), F("size", &R::Size),
                     F("installing", &R::Installing), F("note", &R::Note, kOmitEmpty));
ZARKEL_STATUS_RECORD(SessionStatus, F("id", &R::ID), F("peer", &R::Peer), F("peer_id", &R::PeerID),
                     F("viewer", &R::Viewer), F("guest", &R::Guest), F("until", &R::Until),
                     F("who", &R::Who, kOmitEmpty));
ZARKEL_STATUS_RECORD(RemoteStatus, F("enabled", &R::Enabled), F("ready", &R::Ready),
                     F("active", &R::Active), F("signin", &R::Signin),
                     F("pin", &R::PIN, kOmitEmpty), F("unattended", &R::Unattended, kOmitEmpty),
                     F("sessions", &R::Sessions, kOmitEmpty),
                     F("listen_error", &R::ListenError, kOmitEmpty));
ZARKEL_STATUS_RECORD(ServiceStatus, F("name", &R::Name), F("port", &R::Port),
                     F("scheme", &R::Scheme, kOmitEmpty), F("host", &R::Host, kOmitEmpty),
                     F("target_port", &R::TargetPort, kOmitEmpty), F("address", &R::Address),
                     F("flows", &R::Flows), F("total", &R::Total),
                     F("error", &R::Error, kOmitEmpty), F("direct", &R::Direct, kOmitEmpty));
ZARKEL_STATUS_RECORD(FileShareStatus, F("supported", &R::Supported), F("enabled", &R::Enabled),
                     F("error", &R::Error, kOmitEmpty));
ZARKEL_STATUS_RECORD(
    Status, F("version", &R::Version), F("state", &R::State), F("logged_in", &R::LoggedIn),
    F("running", &R::Running), F("since", &R::Since), F("relay_addr", &R::RelayAddr, kOmitEmpty),
    F("relay_connected", &R::RelayConnected), F("public_addr", &R::PublicAddr),
    F("endpoints", &R::Endpoints, kOmitEmpty), F("server_url", &R::ServerURL),
    F("email", &R::Email, kOmitEmpty), F("node", &R::Node), F("network", &R::Network),
    F("interface", &R::Interface), F("peers", &R::Peers), F("last_sync", &R::LastSync),
    F("last_error", &R::LastError, kOmitEmpty), F("exit", &R::Exit, kOmitEmpty),
    F("via", &R::Via, kOmitEmpty), F("share", &R::Share), F("hostname", &R::Hostname),
    F("internet_ip", &R::InternetIP, kOmitEmpty), F("internet_at", &R::InternetAt),
    F("update", &R::Update), F("remote", &R::Remote), F("services", &R::Services),
    F("file_share", &R::FileShare), F("backup_alert", &R::BackupAlert, kOmitEmpty));

#undef ZARKEL_STATUS_RECORD

}  // namespace zarkel::base::json

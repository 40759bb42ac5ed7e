// The records that travel between this client and its control server. They
// are also kept in state.json and embedded in the local API's status. Keys
// are written in the order listed here; see base/json.h for the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zarkel::control {

using base::Time;

// A program a device shares with the other devices of its network.
struct Service {
  std::string Name;
  int64_t Port = 0;        // on the sharing device's private address
  std::string Scheme;      // "http", "https", "printer" or empty
  std::string Host;        // a local-network IPv4 host; empty means this PC
  int64_t TargetPort = 0;  // the program's port on Host; 0 means Port

  // Where this device forwards connections: "host:port" (IPv6 in brackets).
  std::string Target() const;
  // How other devices reach the program given this device's private
  // address: "host:port", or "scheme://host:port/" for http and https.
  std::string Address(std::string_view host) const;

  // Node's own defaulted comparison goes through its Services element by element, so it needs this
  // one.
  friend bool operator==(const Service&, const Service&) = default;
};

// A device of the private network.
struct Node {
  // Decoding refuses a number outside 0 to 4294967295 and then fails the whole answer, not just
  // this device.
  uint32_t ID = 0;
  std::string Name;
  std::string IP;
  std::string PublicKey;  // base64
  std::string OS;
  bool Online = false;
  Time LastSeen;
  bool ExitNode = false;
  bool BackupStore = false;
  bool ShareNet = false;
  bool RemoteCtl = false;
  std::vector<std::string> Endpoints;  // "ip:port" candidates
  std::string VrinID;
  std::vector<Service> Services;

  // Every field counts, Online and LastSeen too, so two records of one device differ as soon as
  // either of these changes.
  friend bool operator==(const Node&, const Node&) = default;
};

struct Network {
  uint32_t ID = 0;
  std::string Name;
  std::string CIDR;

  friend bool operator==(const Network&, const Network&) = default;
};

struct Relay {
  std::string Addr;   // "host:port" of the UDP relay
  // Decoding does not check the length; "aa" is read and written again as it stands.
  std::string Token;  // 32 hexadecimal characters

  friend bool operator==(const Relay&, const Relay&) = default;
};

// A public-server location; ID 0 means none wherever one is stored.
struct Exit {
  int64_t ID = 0;
  std::string CountryCode;
  std::string City;

  friend bool operator==(const Exit&, const Exit&) = default;
};

// A remote-desktop session.
struct Session {
  int64_t ID = 0;
  // A full copy of the device record, written even when nothing in it is set: the text then holds
  // a nested object with id 0.
  Node Peer;
  bool Viewer = false;
  bool Guest = false;
  // Written even when zero, as "0001-01-01T00:00:00Z"; a set time keeps its fraction and its
  // offset.
  Time Until;
  Time Ends;  // always written; zero when the server set no end
  std::string Who;

  friend bool operator==(const Session&, const Session&) = default;
};

// The first four fields are left out of the text when empty or false, the last four are always
// written. An anonymous request with only a device name set still carries empty public_key, os and
// version keys.
struct RegisterRequest {
  std::string NodeToken;
  std::string Email;
  std::string Password;
  bool Anonymous = false;
  std::string DeviceName;
  std::string PublicKey;
  std::string OS;
  std::string Version;
};

struct RegisterResponse {
  std::string NodeToken;
  std::string Email;
  // The type is qualified because the member takes its name: from here on a bare Node inside this
  // struct means the member, which is why Peers spells out control::Node too.
  control::Node Node;
  control::Network Network;
  std::vector<control::Node> Peers;
  control::Relay Relay;
  int64_t PollSeconds = 0;
};

// Holds a salt and a hash but no PIN; SessionRequest is the record with a PIN field. Both keys are
// written even when empty.
struct PINProof {
  std::string Salt;
  std::string Hash;

  friend bool operator==(const PINProof&, const PINProof&) = default;
};

struct BackupReport {
  uint32_t Target = 0;
  std::string Local;
  // From here on a bare Time inside this struct means this member, so AlertSince below has to name
  // its type as base::Time.
  base::Time Time;
  // Written even when false, as are the Files and Bytes counts when 0, so a report of a failed run
  // still states them. Error is left out when empty.
  bool OK = false;
  std::string Error;
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool Checked = false;
  std::string Alert;
  base::Time AlertSince;  // always written
  std::vector<std::string> AlertReasons;
  // 0 leaves the key out, so a reader cannot tell 0 from a report that did not mention it.
  int64_t LockDays = 0;

  friend bool operator==(const BackupReport&, const BackupReport&) = default;
};

// Only Note can drop out of the text; the other four keys are written even when empty.
struct AVCheck {
  std::string Key;
  std::string Name;
  std::string State;  // "ok", "info", "warn", "bad"
  std::string Value;
  std::string Note;

  friend bool operator==(const AVCheck&, const AVCheck&) = default;
};

struct AVThreat {
  std::string ID;  // engine id "@" detection time in Unix seconds
  std::string Name;
  std::string Severity;
  std::string File;
  base::Time Time;
  std::string Status;
  bool Active = false;

  friend bool operator==(const AVThreat&, const AVThreat&) = default;
};

struct AVReport {
  std::string Level;  // "protected", "attention", "risk"
  std::vector<std::string> Reasons;
  std::string Engine;
  bool RealTime = false;
  std::string SigVersion;
  Time SigUpdated;  // omitted when zero, as are the two scan times
  Time QuickScan;
  Time FullScan;
  std::string Running;
  // A number of its own: nothing here derives it from Threats or their Active flags, so whoever
  // fills the report must keep them in step.
  int64_t Active = 0;
  std::vector<AVThreat> Threats;
  // Unlike the three times above, written even when zero.
  Time Checked;
  std::vector<AVCheck> Checks;
  std::vector<std::string> Can;

  friend bool operator==(const AVReport&, const AVReport&) = default;
};

struct AVCommand {
  int64_t ID = 0;
  std::string Kind;

  friend bool operator==(const AVCommand&, const AVCommand&) = default;
};

// Apart from Endpoints and Version, a field at its zero value is left out. A flag that is off is
// therefore told by a missing key, not by "false", and whoever reads the text must take a missing
// key as off, zero or empty.
struct MapRequest {
  // An empty list is written as null, not as [] and not left out; null reads back as an empty
  // list.
  std::vector<std::string> Endpoints;
  std::string Version;
  int64_t Exit = 0;
  bool Store = false;
  bool Share = false;
  uint32_t Via = 0;
  bool Remote = false;
  std::vector<Service> Services;
  // Optional, so that "no report" differs from a report whose fields are all zero; without a value
  // the key is left out.
  std::optional<BackupReport> Backup;
  std::optional<AVReport> Antivirus;
  int64_t AVDone = 0;
  std::optional<PINProof> PIN;
};

// Has no comparison of its own, so two answers are compared field by field or by their encoded
// text.
struct MapResponse {
  control::Node Node;
  control::Network Network;
  std::vector<control::Node> Peers;
  control::Relay Relay;
  // A missing or null key leaves 0, so the caller must be ready for 0 here.
  int64_t PollSeconds = 0;
  // Qualified for the same reason as the Node type above: the member carries the type's name. No
  // value means the answer held no command.
  std::optional<control::AVCommand> AVCommand;
  std::vector<Session> Sessions;
  std::string Latest;
};

// Wraps the list because a record is read from a JSON object; a bare array is refused.
struct ExitList {
  std::vector<Exit> Exits;
};

struct ExitConnectRequest {
  int64_t ID = 0;
};

// PrivateKey and PresharedKey are encoded as they stand, so the text of this record must be
// handled with the same care as the keys. There is no comparison; compare encoded text instead.
struct ExitConfig {
  control::Exit Exit;
  std::string PrivateKey;
  std::vector<std::string> Addresses;
  std::vector<std::string> DNS;
  // 0 leaves the key out and a missing key reads as 0, so 0 means "not given"; the same holds for
  // Keepalive.
  int64_t MTU = 0;
  std::string PeerPublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  int64_t Keepalive = 0;
};

// False gives the text "{}" and true gives {"anonymous":true}, so a missing key stands for a plain
// logout.
struct LogoutRequest {
  bool Anonymous = false;
};

struct RenameRequest {
  std::string Name;
};

// Names the other device either by VrinID with a PIN or by NodeID. Fields left empty or 0 drop
// out, so {.NodeID = 4} becomes {"node_id":4}; nothing in the record itself stops a caller from
// filling both.
struct SessionRequest {
  std::string VrinID;
  std::string PIN;
  uint32_t NodeID = 0;
};

struct SessionRef {
  int64_t ID = 0;
};

// Carries no device number, unlike BackupKey, which is the form in which stored keys are listed.
struct BackupKeyRequest {
  std::string Key;
  std::string Name;
};

struct BackupKey {
  uint32_t NodeID = 0;
  std::string Name;
  std::string Key;

  friend bool operator==(const BackupKey&, const BackupKey&) = default;
};

struct BackupKeyList {
  std::vector<BackupKey> Keys;
};

// All four keys are always written, so an empty URL shows up as "url":"" rather than as a missing
// key.
struct UpdateFile {
  std::string File;
  std::string URL;  // empty: the control server's "/download/" + File
  std::string SHA256;
  int64_t Size = 0;

  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

struct UpdateManifest {
  std::string Version;
  // Optional, so that a system without an installer differs from one whose file has empty fields;
  // a member without a value leaves its key out.
  std::optional<UpdateFile> Windows;
  std::optional<UpdateFile> Mac;
  std::optional<UpdateFile> Linux;

  // The installer for an operating-system word ("windows", "darwin",
  // "linux"); none for another word or an absent member.
  std::optional<UpdateFile> ForOS(std::string_view os) const;
};

// The body of a failed call.
struct ErrorResponse {
  std::string Error;
};

// The English short name of a location's country for its upper-case
// two-letter code; an unknown code (or one in another case) comes back as
// it is.
std::string CountryName(std::string_view code);

}  // namespace zarkel::control

namespace zarkel::base::json {

// Describes one record to the JSON code by specializing Record for it: `name` is the bare type
// name as text and `fields` a compile-time tuple of key and member pairs. R is what lets the lists
// below say &R::Name. A specialization must stand in the namespace of its template and come before
// the first use that needs it, hence its place in this header. A member added to a struct but not
// listed here still compiles, yet is neither written nor read.
#define ZARKEL_RECORD(T, ...)                               \
  template <>                                               \
  struct Record<zarkel::control::T> {                       \
    using R = zarkel::control::T;                           \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple(__VA_ARGS__); \
  }

// With kOmitEmpty a key is left out for an empty text or list, 0, false, a zero time or an
// optional without a value. A service with no Host and TargetPort 0 becomes
// {"name":"Files","port":8080,"scheme":"http"}.
ZARKEL_RECORD(Service, F("name", &R::Name), F("port", &R::Port),
              F("scheme", &R::Scheme, kOmitEmpty), F("host", &R::Host, kOmitEmpty),
              F("target_port", &R::TargetPort, kOmitEmpty));
// RemoteCtl travels as "remote", so the key cannot be guessed from the member name. The flags have
// no kOmitEmpty and are written as false when off.
ZARKEL_RECORD(Node, F("id", &R::ID), F("name", &R::Name), F("ip", &R::IP),
              F("public_key", &R::PublicKey), F("os", &R::OS), F("online", &R::Online),
              F("last_seen", &R::LastSeen), F("exit_node", &R::ExitNode),
              F("backup_store", &R::BackupStore), F("share_net", &R::ShareNet),
              F("remote", &R::RemoteCtl), F("endpoints", &R::Endpoints, kOmitEmpty),
              F("vrin_id", &R::VrinID, kOmitEmpty), F("services", &R::Services, kOmitEmpty));
ZARKEL_RECORD(Network, F("id", &R::ID), F("name", &R::Name), F("cidr", &R::CIDR));
ZARKEL_RECORD(Relay, F("addr", &R::Addr), F("token", &R::Token));
ZARKEL_RECORD(Exit, F("id", &R::ID), F("country_code", &R::CountryCode), F("city", &R::City));
ZARKEL_RECORD(Session, F("id", &R::ID), F("peer", &R::Peer), F("viewer", &R::Viewer),
              F("guest", &R::Guest), F("until", &R::Until), F("ends", &R::Ends),
              F("who", &R::Who, kOmitEmpty));
ZARKEL_RECORD(RegisterRequest, F("node_token", &R::NodeToken, kOmitEmpty),
              F("email", &R::Email, kOmitEmpty), F("password", &R::Password, kOmitEmpty),
              F("anonymous", &R::Anonymous, kOmitEmpty), F("device_name", &R::DeviceName),
              F("public_key", &R::PublicKey), F("os", &R::OS), F("version", &R::Version));
ZARKEL_RECORD(RegisterResponse, F("node_token", &R::NodeToken), F("email", &R::Email, kOmitEmpty),
              F("node", &R::Node), F("network", &R::Network), F("peers", &R::Peers),
              F("relay", &R::Relay), F("poll_seconds", &R::PollSeconds));
ZARKEL_RECORD(PINProof, F("salt", &R::Salt), F("hash", &R::Hash));
ZARKEL_RECORD(BackupReport, F("target", &R::Target), F("local", &R::Local, kOmitEmpty),
              F("time", &R::Time), F("ok", &R::OK), F("error", &R::Error, kOmitEmpty),
              F("files", &R::Files), F("bytes", &R::Bytes), F("checked", &R::Checked, kOmitEmpty),
              F("alert", &R::Alert, kOmitEmpty), F("alert_since", &R::AlertSince),
              F("alert_reasons", &R::AlertReasons, kOmitEmpty),
              F("lock_days", &R::LockDays, kOmitEmpty));
ZARKEL_RECORD(AVCheck, F("key", &R::Key), F("name", &R::Name), F("state", &R::State),
              F("value", &R::Value), F("note", &R::Note, kOmitEmpty));
ZARKEL_RECORD(AVThreat, F("id", &R::ID), F("name", &R::Name), F("severity", &R::Severity),
              F("file", &R::File, kOmitEmpty), F("time", &R::Time), F("status", &R::Status),
              F("active", &R::Active));
ZARKEL_RECORD(AVReport, F("level", &R::Level), F("reasons", &R::Reasons, kOmitEmpty),
              F("engine", &R::Engine), F("real_time", &R::RealTime),
              F("sig_version", &R::SigVersion, kOmitEmpty),
              F("sig_updated", &R::SigUpdated, kOmitEmpty),
              F("quick_scan", &R::QuickScan, kOmitEmpty), F("full_scan", &R::FullScan, kOmitEmpty),
              F("running", &R::Running, kOmitEmpty), F("active", &R::Active),
              F("threats", &R::Threats, kOmitEmpty), F("checked", &R::Checked),
              F("checks", &R::Checks, kOmitEmpty), F("can", &R::Can, kOmitEmpty));
ZARKEL_RECORD(AVCommand, F("id", &R::ID), F("kind", &R::Kind));
ZARKEL_RECORD(MapRequest, F("endpoints", &R::Endpoints), F("version", &R::Version),
              F("exit", &R::Exit, kOmitEmpty), F("store", &R::Store, kOmitEmpty),
              F("share", &R::Share, kOmitEmpty), F("via", &R::Via, kOmitEmpty),
              F("remote", &R::Remote, kOmitEmpty), F("services", &R::Services, kOmitEmpty),
              F("backup", &R::Backup, kOmitEmpty), F("antivirus", &R::Antivirus, kOmitEmpty),
              F("av_done", &R::AVDone, kOmitEmpty), F("pin", &R::PIN, kOmitEmpty));
// "peers" has no kOmitEmpty, so it is written even for an empty list, while "sessions" is then
// left out.
ZARKEL_RECORD(MapResponse, F("node", &R::Node), F("network", &R::Network), F("peers", &R::Peers),
              F("relay", &R::Relay), F("poll_seconds", &R::PollSeconds),
              F("av_command", &R::AVCommand, kOmitEmpty), F("sessions", &R::Sessions, kOmitEmpty),
              F("latest", &R::Latest, kOmitEmpty));
ZARKEL_RECORD(ExitList, F("exits", &R::Exits));
ZARKEL_RECORD(ExitConnectRequest, F("id", &R::ID));
ZARKEL_RECORD(ExitConfig, F("exit", &R::Exit), F("private_key", &R::PrivateKey),
              F("addresses", &R::Addresses), F("dns", &R::DNS), F("mtu", &R::MTU, kOmitEmpty),
              F("peer_public_key", &R::PeerPublicKey),
              F("preshared_key", &R::PresharedKey, kOmitEmpty), F("endpoint", &R::Endpoint),
              F("allowed_ips", &R::AllowedIPs), F("keepalive", &R::Keepalive, kOmitEmpty));
ZARKEL_RECORD(LogoutRequest, F("anonymous", &R::Anonymous, kOmitEmpty));
ZARKEL_RECORD(RenameRequest, F("name", &R::Name));
ZARKEL_RECORD(SessionRequest, F("vrin_id", &R::VrinID, kOmitEmpty), F("pin", &R::PIN, kOmitEmpty),
              F("node_id", &R::NodeID, kOmitEmpty));
ZARKEL_RECORD(SessionRef, F("id", &R::ID));
ZARKEL_RECORD(BackupKeyRequest, F("key", &R::Key), F("name", &R::Name));
ZARKEL_RECORD(BackupKey, F("node_id", &R::NodeID), F("name", &R::Name), F("key", &R::Key));
ZARKEL_RECORD(BackupKeyList, F("keys", &R::Keys));
ZARKEL_RECORD(UpdateFile, F("file", &R::File), F("url", &R::URL), F("sha256", &R::SHA256),
              F("size", &R::Size));
// The macOS file travels under "mac", although ForOS finds it by the word "darwin".
ZARKEL_RECORD(UpdateManifest, F("version", &R::Version), F("windows", &R::Windows, kOmitEmpty),
              F("mac", &R::Mac, kOmitEmpty), F("linux", &R::Linux, kOmitEmpty));
ZARKEL_RECORD(ErrorResponse, F("error", &R::Error));

#undef ZARKEL_RECORD

}  // namespace zarkel::base::json

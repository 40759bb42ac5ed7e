/*
 * Holds the accounts, networks, nodes and sessions of the fake server in memory and answers API
 * calls from them. Handle picks the route, turns the token into a node record and passes that to
 * one method per route, which decodes the JSON body, changes the record and encodes the answer.
 * Register hands out the tokens that the other routes need; polls through Map then store what a
 * device reports and return its peers, commands and sessions. Records refer to each other by
 * number. Nothing here locks, so callers must take turns.
 */
#include "testing/fakecontrol/model.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/base/json.h"
#include "internal/keys/keys.h"

namespace zarkel::testing {

namespace {

// A session lasts this long from its opening or its latest beat.
constexpr auto kSessionWindow = std::chrono::seconds(60);

Answer Fail(int status, std::string_view text) {
  return {status, base::json::Encode(control::ErrorResponse{std::string(text)})};
}

template <class T>
Answer OK(const T& record) {
  return {200, base::json::Encode(record)};
}

// An empty object instead of an empty body, so that the answer still decodes as JSON.
Answer OKEmpty() { return {200, "{}"}; }

// Reads a request body; `err` is set to the 400 answer when it does not decode.
template <class T>
std::optional<T> Read(std::string_view body, Answer& err) {
  auto v = base::json::Decode<T>(body);
  if (!v) {
    err = Fail(400, "invalid JSON");
    return std::nullopt;
  }
  return *v;
}

}  // namespace

Model::Model(base::Clock& clock) : clock_(&clock), rng_(std::random_device{}()) {}

// Gives two digits per byte, so 16 bytes make 32 characters.
std::string Model::RandomHex(size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; i++) out += fmt::format("{:02x}", rng_() & 0xff);
  return out;
}

// Ids must not be 0, which Register reads as an account without a network. Networks share one
// address range; what keeps them apart is the id.
uint32_t Model::NewNetwork(std::string name) {
  uint32_t id = next_network_++;
  networks_[id] = {id, std::move(name), "100.64.0.0/10"};
  return id;
}

Model::NodeRec& Model::NewNode(uint32_t network) {
  uint32_t id = next_node_++;
  NodeRec& n = nodes_[id];
  n.node.ID = id;
  n.node.IP = fmt::format("100.{}.{}.{}", 64 + (id >> 16 & 63), id >> 8 & 255, id & 255);
  // Nine digits that follow the id: node 7 gets 314159007.
  n.node.VrinID = fmt::format("{:09d}", 314159000 + id);
  n.token = RandomHex(16);
  n.relay_token = RandomHex(16);
  n.network = network;
  return n;
}

const Model::NodeRec* Model::FindByToken(std::string_view token) const {
  // A request without a token arrives here with an empty one, which must match no node.
  if (token.empty()) return nullptr;
  for (const auto& [id, n] : nodes_) {
    if (n.token == token) return &n;
  }
  return nullptr;
}

Model::NodeRec* Model::FindByToken(std::string_view token) {
  // Shares the const search; casting const away is valid because this object is not const here.
  return const_cast<NodeRec*>(std::as_const(*this).FindByToken(token));
}

const control::Node* Model::NodeByToken(std::string_view token) const {
  const NodeRec* n = FindByToken(token);
  return n ? &n->node : nullptr;
}

// The other nodes of the same network, whether online or not.
std::vector<control::Node> Model::PeersOf(const NodeRec& n) const {
  std::vector<control::Node> peers;
  for (const auto& [id, other] : nodes_) {
    if (id != n.node.ID && other.network == n.network) peers.push_back(other.node);
  }
  return peers;
}

control::RegisterResponse Model::RegisterAnswer(const NodeRec& n) const {
  control::RegisterResponse r;
  r.NodeToken = n.token;
  r.Email = n.email;
  r.Node = n.node;
  // at() throws for an unknown id, so a node's network must be one that NewNetwork made.
  r.Network = networks_.at(n.network);
  r.Peers = PeersOf(n);
  r.Relay = {relay_addr_, n.relay_token};
  r.PollSeconds = poll_seconds_;
  return r;
}

Answer Model::Handle(std::string_view method, std::string_view path, std::string_view token,
                     std::string_view body) {
  // Comes before the token check, since a new device has no token yet; a returning one sends its
  // token in the body.
  if (method == "POST" && path == "/api/v1/register") return Register(body);

  bool known = (method == "POST" &&
                (path == "/api/v1/map" || path == "/api/v1/logout" || path == "/api/v1/rename" ||
                 path == "/api/v1/exits/connect" || path.starts_with("/api/v1/remote/session"))) ||
               (method == "GET" && (path == "/api/v1/exits" || path == "/api/v1/backup/keys")) ||
               (method == "PUT" && path == "/api/v1/backup/key");
  // An unknown route is a 404 even without a valid token, so a mistyped path does not look like a
  // refused device.
  if (!known) return Fail(404, "not found");

  NodeRec* n = FindByToken(token);
  if (!n) return Fail(401, "unknown device token");

  if (path == "/api/v1/map") return Map(*n, body);
  if (path == "/api/v1/logout") return Logout(*n, body);
  if (path == "/api/v1/rename") return Rename(*n, body);
  if (path == "/api/v1/exits") {
    control::ExitList list;
    // Lists the Exit part alone; ExitConnect returns the whole configuration.
    for (const auto& e : exits_) list.Exits.push_back(e.Exit);
    return OK(list);
  }
  if (path == "/api/v1/exits/connect") return ExitConnect(body);
  if (path == "/api/v1/remote/session") return OpenSession(*n, body);
  if (path == "/api/v1/remote/session/beat") return BeatSession(*n, body);
  if (path == "/api/v1/remote/session/end") return EndSession(*n, body);
  if (path == "/api/v1/backup/keys") return BackupKeys(*n);
  if (path == "/api/v1/backup/key") return PutBackupKey(*n, body);
  // Reached by paths that merely share the remote/session prefix accepted above.
  return Fail(404, "not found");
}

// Finds or makes the node in one of three ways: by e-mail and password, by a token already known,
// or as an anonymous device. A known token without e-mail keeps its node, account and network and
// just updates the device's details.
Answer Model::Register(std::string_view body) {
  Answer err;
  auto req = Read<control::RegisterRequest>(body, err);
  if (!req) return err;
  auto key = keys::ParsePublicKey(req->PublicKey);
  if (!key || key->IsZero()) return Fail(400, "a device key is required");

  NodeRec* n = FindByToken(req->NodeToken);
  if (!req->Email.empty()) {
    auto acct = accounts_.find(req->Email);
    if (acct == accounts_.end() || acct->second.password != req->Password) {
      return Fail(401, "wrong e-mail or password");
    }
    // Made at the account's first registration; later devices of the account join the same
    // network.
    if (acct->second.network == 0) acct->second.network = NewNetwork(req->Email + "'s network");
    // A device that comes back with its token stays the same node, and so
    // does one registered without an account that joins this one.
    if (!n || (n->email != req->Email && !n->email.empty())) n = &NewNode(acct->second.network);
    // Moves a node that had no account out of its own network; for the others this changes
    // nothing.
    n->network = acct->second.network;
    n->email = req->Email;
  } else if (!req->NodeToken.empty() && !n) {
    // A token that is sent but unknown is refused even with Anonymous set; a new anonymous node
    // needs an empty token.
    return Fail(401, "unknown device token");
  } else if (req->Anonymous) {
    // Each new anonymous device gets a network to itself and so starts without peers.
    if (!n) n = &NewNode(NewNetwork("devices without an account"));
  } else if (!n) {
    return Fail(401, "unknown device token");
  }

  for (const auto& [id, other] : nodes_) {
    // Skips the node itself, so a device may register again with the key it already has.
    if (id != n->node.ID && other.node.PublicKey == req->PublicKey) {
      return Fail(409, "that device key is already registered");
    }
  }
  // Name, key and system are stored after the duplicate check, so a refused key does not replace
  // the old one.
  n->node.Name = req->DeviceName;
  n->node.PublicKey = req->PublicKey;
  n->node.OS = req->OS;
  return OK(RegisterAnswer(*n));
}

// Stores the reported state first and then builds the answer, so the Node sent back already shows
// this poll.
Answer Model::Map(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::MapRequest>(body, err);
  if (!req) return err;
  n.node.Endpoints = req->Endpoints;
  n.node.Services = req->Services;
  n.node.Online = true;
  n.node.LastSeen = clock_->Now().UTC();
  n.node.BackupStore = req->Store;
  n.node.ShareNet = req->Share;
  n.node.RemoteCtl = req->Remote;
  // OpenSession checks PINs against this; each poll replaces it.
  n.pin = req->PIN;
  n.last_map = *req;

  control::MapResponse r;
  r.Node = n.node;
  r.Network = networks_.at(n.network);
  r.Peers = PeersOf(n);
  r.Relay = {relay_addr_, n.relay_token};
  r.PollSeconds = poll_seconds_;
  // One command per poll, removed as it is handed out: three queued commands take three polls.
  if (!n.av_commands.empty()) {
    r.AVCommand = n.av_commands.front();
    n.av_commands.pop_front();
  }
  base::Time now = clock_->Now();
  for (const auto& s : sessions_) {
    // A session whose end is exactly now counts as over. Such records stay in the list and are
    // skipped.
    if (s.ended || !s.until.After(now)) continue;
    if (s.viewer == n.node.ID || s.shown == n.node.ID)
      r.Sessions.push_back(SessionFor(s, n.node.ID));
  }
  r.Latest = latest_;
  return OK(r);
}

Answer Model::Logout(NodeRec& n, std::string_view body) {
  // An empty body leaves Anonymous at its default.
  control::LogoutRequest req;
  if (!body.empty()) {
    Answer err;
    auto r = Read<control::LogoutRequest>(body, err);
    if (!r) return err;
    req = *r;
  }
  if (!req.Anonymous) {
    // n refers to the erased record and must not be used after this line.
    nodes_.erase(n.node.ID);
    return OKEmpty();
  }
  // The device stays registered on its own, with a new token.
  n.email.clear();
  // The new network takes the device out of its former peers' lists, while its id, address and
  // relay token stay.
  n.network = NewNetwork("devices without an account");
  // The old token is refused from now on, so the client has to take the new one from this answer.
  n.token = RandomHex(16);
  return OK(RegisterAnswer(n));
}

Answer Model::Rename(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::RenameRequest>(body, err);
  if (!req) return err;
  if (req->Name.empty()) return Fail(400, "the name is empty");
  n.node.Name = req->Name;
  return OKEmpty();
}

Answer Model::ExitConnect(std::string_view body) {
  Answer err;
  auto req = Read<control::ExitConnectRequest>(body, err);
  if (!req) return err;
  for (const auto& e : exits_) {
    if (e.Exit.ID == req->ID) return OK(e);
  }
  return Fail(404, "no such location");
}

// Describes one session as seen from `node`: Peer is the other end, and stays at its default if
// that node has since been erased.
control::Session Model::SessionFor(const SessionRec& s, uint32_t node) const {
  control::Session out;
  out.ID = s.id;
  out.Viewer = s.viewer == node;
  uint32_t other = out.Viewer ? s.shown : s.viewer;
  if (auto it = nodes_.find(other); it != nodes_.end()) out.Peer = it->second.node;
  out.Guest = s.guest;
  out.Until = s.until;
  return out;
}

// Two ways in: a Vrin ID reaches a node on any network but needs its PIN, while a node id needs no
// PIN but has to be on the caller's own network.
Answer Model::OpenSession(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::SessionRequest>(body, err);
  if (!req) return err;
  NodeRec* target = nullptr;
  if (!req->VrinID.empty()) {
    for (auto& [id, other] : nodes_) {
      if (other.node.VrinID == req->VrinID) target = &other;
    }
    if (!target) return Fail(404, "no PC has that ID");
    // A PC that has reported no PIN gets the same answer as a wrong PIN. The hash uses the salt
    // the target sent.
    if (!target->pin || control::PINHash(target->pin->Salt, req->PIN) != target->pin->Hash) {
      return Fail(400, "wrong PIN");
    }
  } else {
    auto it = nodes_.find(req->NodeID);
    if (it == nodes_.end() || it->second.network != n.network) {
      return Fail(404, "no such device on your network");
    }
    target = &it->second;
  }
  // Checked after both lookups, so it covers either way in.
  if (target->node.ID == n.node.ID) return Fail(400, "that is this PC");
  SessionRec s{next_session_++,
               n.node.ID,
               target->node.ID,
               target->network != n.network,
               clock_->Now().UTC().Add(kSessionWindow),
               false};
  sessions_.push_back(s);
  return OK(SessionFor(s, n.node.ID));
}

Answer Model::BeatSession(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::SessionRef>(body, err);
  if (!req) return err;
  for (auto& s : sessions_) {
    // A session between other nodes is passed over, so it gets the same 404 as one that does not
    // exist.
    if (s.id != req->ID || (s.viewer != n.node.ID && s.shown != n.node.ID)) continue;
    if (s.ended || !s.until.After(clock_->Now())) return Fail(410, "the session has ended");
    // Counts from now and does not add to the old end: opened at second 0 it ends at 60, and a
    // beat at 40 moves that to 100. A beat at 60 is too late and gets 410.
    s.until = clock_->Now().UTC().Add(kSessionWindow);
    return OK(SessionFor(s, n.node.ID));
  }
  return Fail(404, "no such session");
}

Answer Model::EndSession(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::SessionRef>(body, err);
  if (!req) return err;
  for (auto& s : sessions_) {
    if (s.id == req->ID && (s.viewer == n.node.ID || s.shown == n.node.ID)) {
      // Marked and kept, so a later beat gets 410 instead of 404, and ending it again succeeds.
      s.ended = true;
      return OKEmpty();
    }
  }
  return Fail(404, "no such session");
}

// Includes the caller's own key, unlike PeersOf, which leaves the caller out.
Answer Model::BackupKeys(const NodeRec& n) {
  control::BackupKeyList list;
  for (const auto& [id, other] : nodes_) {
    if (other.network == n.network && other.backup_key) list.Keys.push_back(*other.backup_key);
  }
  return OK(list);
}

Answer Model::PutBackupKey(NodeRec& n, std::string_view body) {
  Answer err;
  auto req = Read<control::BackupKeyRequest>(body, err);
  if (!req) return err;
  if (req->Key.size() != 64) return Fail(400, "the key must be 64 hexadecimal characters");
  // A node has one key; putting another replaces it.
  n.backup_key = control::BackupKey{n.node.ID, req->Name, req->Key};
  return OKEmpty();
}

void Model::QueueAVCommand(uint32_t node_id, control::AVCommand c) {
  // A command for an unknown node is dropped without an error.
  if (auto it = nodes_.find(node_id); it != nodes_.end()) it->second.av_commands.push_back(c);
}

std::vector<control::Node> Model::Nodes() const {
  std::vector<control::Node> out;
  for (const auto& [id, n] : nodes_) out.push_back(n.node);
  return out;
}

std::string Model::TokenOf(uint32_t id) const {
  auto it = nodes_.find(id);
  // An unknown node gives an empty string.
  return it == nodes_.end() ? "" : it->second.token;
}

std::string Model::RelayToken(uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? "" : it->second.relay_token;
}

std::optional<control::MapRequest> Model::LastMap(uint32_t id) const {
  auto it = nodes_.find(id);
  // Empty both for an unknown node and for one that has not polled yet.
  return it == nodes_.end() ? std::nullopt : it->second.last_map;
}

}  // namespace zarkel::testing

// The fake control server's model: what a real server would keep, as far as
// the client's calls reveal it. Not thread-safe; FakeControl locks around it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/control/control.h"

namespace zarkel::testing {

// The reply to one API call. The default status of 200 lets a handler that fills in only the body
// report success; vault.cpp builds it positionally, so status must stay the first field.
struct Answer {
  int status = 200;
  std::string body;
};

class Model {
 public:
  explicit Model(base::Clock& clock);
  // Keeps only the address, so the clock must outlive the model or be replaced before it goes
  // away.
  void SetClock(base::Clock& clock) { clock_ = &clock; }

  // Answers one API call; the token is the bearer token ("" when none).
  Answer Handle(std::string_view method, std::string_view path, std::string_view token,
                std::string_view body);

  // Adding an e-mail again replaces the whole account: the new password applies and the network
  // falls back to 0, which counts as not made yet.
  void AddAccount(std::string email, std::string password) { accounts_[email] = {password, 0}; }
  void SetPollSeconds(int64_t s) { poll_seconds_ = s; }
  void SetRelayAddr(std::string addr) { relay_addr_ = std::move(addr); }
  void AddExit(control::ExitConfig config) { exits_.push_back(std::move(config)); }
  void SetLatest(std::string v) { latest_ = std::move(v); }
  void QueueAVCommand(uint32_t node_id, control::AVCommand c);

  std::vector<control::Node> Nodes() const;
  const control::Node* NodeByToken(std::string_view token) const;
  std::string TokenOf(uint32_t id) const;
  std::string RelayToken(uint32_t id) const;
  std::optional<control::MapRequest> LastMap(uint32_t id) const;
  // Drops the whole record, including its tokens, last map and queued commands, so references into
  // it must not be used afterwards. An unknown id is ignored.
  void Forget(uint32_t id) { nodes_.erase(id); }

 private:
  struct Account {
    std::string password;
    uint32_t network = 0;  // made on the first login
  };
  // Lives by value in nodes_, a std::map, so the NodeRec references handed to the private handlers
  // survive the adding of other nodes; only erasing that same id ends them.
  struct NodeRec {
    control::Node node;
    std::string token;
    std::string relay_token;
    uint32_t network = 0;
    std::string email;  // empty for a device without an account
    std::optional<control::MapRequest> last_map;
    std::optional<control::PINProof> pin;
    std::optional<control::BackupKey> backup_key;
    std::deque<control::AVCommand> av_commands;
  };
  struct SessionRec {
    int64_t id = 0;
    uint32_t viewer = 0;
    uint32_t shown = 0;
    bool guest = false;
    base::Time until;
    bool ended = false;
  };

  Answer Register(std::string_view body);
  Answer Map(NodeRec& n, std::string_view body);
  Answer Logout(NodeRec& n, std::string_view body);
  Answer Rename(NodeRec& n, std::string_view body);
  Answer OpenSession(NodeRec& n, std::string_view body);
  Answer BeatSession(NodeRec& n, std::string_view body);
  Answer EndSession(NodeRec& n, std::string_view body);
  Answer ExitConnect(std::string_view body);
  Answer BackupKeys(const NodeRec& n);
  Answer PutBackupKey(NodeRec& n, std::string_view body);

  NodeRec* FindByToken(std::string_view token);
  // Const twin of the lookup above, for the const queries, which must not hand out a record that
  // can be changed.
  const NodeRec* FindByToken(std::string_view token) const;
  NodeRec& NewNode(uint32_t network);
  uint32_t NewNetwork(std::string name);
  control::RegisterResponse RegisterAnswer(const NodeRec& n) const;
  std::vector<control::Node> PeersOf(const NodeRec& n) const;
  control::Session SessionFor(const SessionRec& s, uint32_t node) const;
  std::string RandomHex(size_t bytes);

  base::Clock* clock_;
  std::mt19937_64 rng_;
  std::map<std::string, Account> accounts_;
  std::map<uint32_t, control::Network> networks_;
  std::map<uint32_t, NodeRec> nodes_;
  std::vector<SessionRec> sessions_;
  std::vector<control::ExitConfig> exits_;
  std::string relay_addr_ = "127.0.0.1:3478";
  std::string latest_;
  int64_t poll_seconds_ = 15;
  // The node, network and session counters start at 1, which leaves 0, the default in the records
  // above, free to mean none.
  uint32_t next_node_ = 1;
  uint32_t next_network_ = 1;
  int64_t next_session_ = 1;
};

}  // namespace zarkel::testing

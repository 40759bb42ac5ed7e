// The control server's password-vault API for the fake control server
// (/api/v1/vault/...), kept in memory: accounts' vaults with their stored
// key blocks, sessions, and entries with revisions. It checks what a real
// server checks (account password, login and recovery hashes, revisions)
// and answers browsers' CORS preflights, so the vault scripts can run
// against it from a page of another origin. Not thread-safe; FakeControl
// locks around it.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "testing/fakecontrol/model.h"

namespace zarkel::testing {

class VaultAPI {
 public:
  VaultAPI();

  // Whether the path belongs to the vault API.
  static bool Claims(std::string_view path);
  // The CORS headers every vault answer carries.
  static void AddCORS(base::ServerResponse& resp);

  void AddAccount(const std::string& email, const std::string& password) {
    passwords_[email] = password;
  }

  // Answers one call (an OPTIONS preflight too); token is the bearer token.
  Answer Handle(std::string_view method, std::string_view path, std::string_view token,
                std::string_view body, base::Time now);

 private:
  struct Item {
    int64_t id = 0;
    std::string kind;
    std::string data;
    int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
  };
  struct Vault {
    base::json::Value keys;  // the stored blocks and key pair, as sent
    int64_t revision = 0;
    std::map<int64_t, Item> items;
  };

  Answer Setup(const base::json::Value& in);
  Answer Prelogin(const base::json::Value& in);
  Answer Login(const base::json::Value& in);
  Answer Recover(const base::json::Value& in);
  Answer RecoverFinish(const base::json::Value& in);
  Answer StartOver(const base::json::Value& in);
  Answer Session(const std::string& email, std::string_view method, std::string_view path,
                 std::string_view token, const base::json::Value& in, base::Time now);

  bool PasswordOK(const base::json::Value& in) const;
  Vault* Find(const base::json::Value& in);
  Answer OpenAnswer(const std::string& email);
  void EndSessions(const std::string& email, std::string_view except = "");
  base::json::Value ItemJSON(const Item& it) const;

  std::mt19937_64 rng_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, Vault> vaults_;
  std::map<std::string, std::string, std::less<>> sessions_;  // token -> e-mail
  int64_t next_item_ = 1;
};

}  // namespace zarkel::testing

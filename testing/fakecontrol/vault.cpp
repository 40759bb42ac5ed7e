/*
 * Answers the password-vault calls out of in-memory maps. Handle strips the path prefix, parses
 * the body and sends the account-level POST routes to their own methods; everything else needs a
 * session token, which it turns into an e-mail for Session to work on. Setup, Login and
 * RecoverFinish all end in OpenAnswer, which makes that token. Key blocks are stored and compared
 * exactly as sent, with nothing derived or decrypted here. A vault's revision counter rises with
 * every entry added, changed or deleted, and an entry carries the value of its last change, which
 * is how conflicting edits are noticed.
 */
#include "testing/fakecontrol/vault.h"

#include <fmt/format.h>

#include <charconv>

namespace zarkel::testing {

namespace {

using base::json::Value;

constexpr std::string_view kPrefix = "/api/v1/vault";
constexpr size_t kMaxImport = 1000;

// The replace handler puts a substitute character where a string is not valid UTF-8; the default
// handler would throw instead.
std::string Dump(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

Answer Fail(int status, std::string_view text) { return {status, Dump(Value{{"error", text}})}; }

Answer OK(const Value& v) { return {200, Dump(v)}; }

// A missing key, a value of another type and an input that is no object all read as an empty
// string, so callers reject them with a single empty() test.
std::string Text(const Value& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasTexts(const Value& in, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (Text(in, k).empty()) return false;
  }
  return true;
}

const char* const kMasterKeys[] = {"iterations", "salt", "auth", "user_key"};
const char* const kRecoveryKeys[] = {"recovery_salt", "recovery_auth", "recovery_key"};

// contains must come before the const operator[], which may not be used on a key that is absent.
// Login relies on auth being non-empty here: a request without auth then never equals the stored
// one.
bool ValidMaster(const Value& b) {
  return b.is_object() && b.contains("iterations") && b["iterations"].is_number_integer() &&
         HasTexts(b, {"salt", "auth", "user_key"});
}

bool ValidRecovery(const Value& b) {
  return b.is_object() && HasTexts(b, {"recovery_salt", "recovery_auth", "recovery_key"});
}

bool ValidKind(const std::string& kind) { return kind == "login" || kind == "note"; }

}  // namespace

VaultAPI::VaultAPI() : rng_(std::random_device{}()) {}

// The character after the prefix must be a slash: "/api/v1/vault/sync" is claimed,
// "/api/v1/vaults" is not. Equality is tested first, so the index is always within the path when
// it is reached.
bool VaultAPI::Claims(std::string_view path) {
  return path == kPrefix || (path.starts_with(kPrefix) && path[kPrefix.size()] == '/');
}

void VaultAPI::AddCORS(base::ServerResponse& resp) {
  resp.SetHeader("Access-Control-Allow-Origin", "*");
  resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  resp.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
  resp.SetHeader("Access-Control-Max-Age", "600");
}

// Expects a path that Claims has accepted, since the prefix is cut off without another look.
Answer VaultAPI::Handle(std::string_view method, std::string_view path, std::string_view token,
                        std::string_view body, base::Time now) {
  // Answered before the body and token are looked at, because a browser's preflight carries no
  // Authorization header.
  if (method == "OPTIONS") return {204, ""};
  path.remove_prefix(kPrefix.size());
  // An empty body counts as an empty object, so GET and DELETE calls pass. With exceptions turned
  // off, bad JSON comes back as a discarded value instead of a throw.
  Value in = body.empty() ? Value::object() : Value::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return Fail(400, "invalid JSON");

  // These routes run without a session. A POST to any other path falls through to the token check,
  // so an unknown path gives 401 without a session and 404 with one.
  if (method == "POST") {
    if (path == "/setup") return Setup(in);
    if (path == "/prelogin") return Prelogin(in);
    if (path == "/login") return Login(in);
    if (path == "/recover") return Recover(in);
    if (path == "/recover/finish") return RecoverFinish(in);
    if (path == "/start-over") return StartOver(in);
  }
  auto s = sessions_.find(token);
  if (s == sessions_.end()) return Fail(401, "Your vault session has ended. Unlock it again.");
  // A copy, because /logout erases the map entry this string comes from while Session still holds
  // a reference to it.
  std::string email = s->second;
  return Session(email, method, path, token, in, now);
}

bool VaultAPI::PasswordOK(const Value& in) const {
  auto it = passwords_.find(Text(in, "email"));
  return it != passwords_.end() && it->second == Text(in, "password");
}

// The pointer leads into vaults_ and holds until that vault is erased; adding other vaults does
// not move it.
VaultAPI::Vault* VaultAPI::Find(const Value& in) {
  auto it = vaults_.find(Text(in, "email"));
  return it == vaults_.end() ? nullptr : &it->second;
}

// Makes a token of 16 random bytes as 32 hex digits (a byte of 10 becomes "0a") and returns it
// with the keys. The vault must already exist, or at() throws. The recovery block is left out of
// the answer.
Answer VaultAPI::OpenAnswer(const std::string& email) {
  std::string token;
  for (int i = 0; i < 16; i++) token += fmt::format("{:02x}", rng_() & 0xff);
  sessions_[token] = email;
  const Vault& v = vaults_.at(email);
  Value keys = Value::object();
  for (const char* k : {"user_key", "salt", "iterations", "public_key", "private_key"}) {
    keys[k] = v.keys[k];
  }
  return OK(Value{{"token", token}, {"keys", keys}, {"email", email}, {"revision", v.revision}});
}

// Ends the account's sessions apart from the one whose token equals except; /password passes its
// caller's token so that device stays unlocked.
void VaultAPI::EndSessions(const std::string& email, std::string_view except) {
  std::erase_if(sessions_, [&](const auto& s) { return s.second == email && s.first != except; });
}

// All checks come before vaults_[email], which creates the entry: a failure after it would leave a
// vault without keys, and a retry would get 409.
Answer VaultAPI::Setup(const Value& in) {
  if (!PasswordOK(in)) return Fail(401, "Wrong email or account password.");
  if (!ValidMaster(in) || !ValidRecovery(in) || !HasTexts(in, {"public_key", "private_key"})) {
    return Fail(400, "The vault's keys are incomplete.");
  }
  std::string email = Text(in, "email");
  if (vaults_.contains(email)) return Fail(409, "This account already has a vault. Unlock it instead.");
  Vault& v = vaults_[email];
  // Copied key by key, so the e-mail, password and other fields of the request do not end up in
  // the stored keys.
  for (const char* k : kMasterKeys) v.keys[k] = in[k];
  for (const char* k : kRecoveryKeys) v.keys[k] = in[k];
  v.keys["public_key"] = in["public_key"];
  v.keys["private_key"] = in["private_key"];
  return OpenAnswer(email);
}

Answer VaultAPI::Prelogin(const Value& in) {
  Vault* v = Find(in);
  if (!v) return Fail(404, "This account has no vault yet. Set one up first.");
  return OK(Value{{"salt", v->keys["salt"]},
                  {"iterations", v->keys["iterations"]},
                  {"recovery_salt", v->keys["recovery_salt"]}});
}

// An unknown vault and a wrong auth value give the same answer.
Answer VaultAPI::Login(const Value& in) {
  Vault* v = Find(in);
  if (!v || Text(in, "auth") != v->keys["auth"]) return Fail(401, "Wrong email or master password.");
  return OpenAnswer(Text(in, "email"));
}

// Opens no session and remembers nothing, so RecoverFinish has to be sent the same recovery_auth
// and checks it again.
Answer VaultAPI::Recover(const Value& in) {
  Vault* v = Find(in);
  if (!v || Text(in, "recovery_auth") != v->keys["recovery_auth"]) {
    return Fail(401, "That recovery code is not right.");
  }
  return OK(Value{{"recovery_key", v->keys["recovery_key"]}});
}

// Needs both the account password and the recovery proof. Both new blocks are validated before
// either is written, so a refused call leaves the old keys whole. The key pair and the entries
// stay as they were.
Answer VaultAPI::RecoverFinish(const Value& in) {
  Vault* v = Find(in);
  if (!PasswordOK(in)) return Fail(401, "Wrong email or account password.");
  if (!v || Text(in, "recovery_auth") != v->keys["recovery_auth"]) {
    return Fail(401, "That recovery code is not right.");
  }
  auto master = in.find("new");
  auto recovery = in.find("new_recovery");
  if (master == in.end() || !ValidMaster(*master) || recovery == in.end() || !ValidRecovery(*recovery)) {
    return Fail(400, "The new keys are incomplete.");
  }
  for (const char* k : kMasterKeys) v->keys[k] = (*master)[k];
  for (const char* k : kRecoveryKeys) v->keys[k] = (*recovery)[k];
  std::string email = Text(in, "email");
  // Must come before OpenAnswer, or it would end the session just made.
  EndSessions(email);
  return OpenAnswer(email);
}

// Leaves the account password in place, so Setup can make a new vault afterwards. An account
// without a vault succeeds as well.
Answer VaultAPI::StartOver(const Value& in) {
  if (!PasswordOK(in)) return Fail(401, "Wrong email or account password.");
  if (Text(in, "confirm") != "DELETE") return Fail(400, "Confirm with DELETE.");
  std::string email = Text(in, "email");
  vaults_.erase(email);
  EndSessions(email);
  return OK(Value::object());
}

Value VaultAPI::ItemJSON(const Item& it) const {
  return Value{{"id", it.id},
               {"kind", it.kind},
               {"data", it.data},
               {"revision", it.revision},
               {"created_at", it.created_at},
               {"updated_at", it.updated_at}};
}

Answer VaultAPI::Session(const std::string& email, std::string_view method, std::string_view path,
                         std::string_view token, const Value& in, base::Time now) {
  if (method == "POST" && path == "/logout") {
    // Handle has just found this token, so the iterator is valid to erase.
    sessions_.erase(sessions_.find(token));
    return OK(Value::object());
  }
  auto vit = vaults_.find(email);
  if (vit == vaults_.end()) return Fail(401, "Your vault session has ended. Unlock it again.");
  Vault& v = vit->second;
  // Taken once per call, so all entries of one import share their times.
  std::string stamp = base::FormatRFC3339(now.UTC());
  // Checks before it counts, so a refused entry uses up neither an id nor a revision. With the
  // vault at revision 4, the new entry and the vault both end at 5. Ids come from one counter
  // shared by all vaults.
  auto newItem = [&](const Value& src) -> Item* {
    std::string kind = Text(src, "kind");
    std::string data = Text(src, "data");
    if (!ValidKind(kind) || data.empty()) return nullptr;
    Item it{next_item_++, kind, data, ++v.revision, stamp, stamp};
    return &(v.items[it.id] = it);
  };

  if (method == "GET" && path == "/sync") {
    Value items = Value::array();
    for (const auto& [id, it] : v.items) items.push_back(ItemJSON(it));
    return OK(Value{{"revision", v.revision}, {"items", items}});
  }
  if (method == "POST" && path == "/items") {
    Item* it = newItem(in);
    if (!it) return Fail(400, "An entry needs a kind and its data.");
    return OK(Value{{"revision", v.revision}, {"items", Value::array({ItemJSON(*it)})}});
  }
  if (method == "POST" && path == "/import") {
    auto list = in.find("items");
    if (list == in.end() || !list->is_array()) return Fail(400, "No entries to import.");
    if (list->size() > kMaxImport) return Fail(413, "Import at most 1000 entries at a time.");
    // A first pass checks the whole list so that one bad entry means none is added. Three good
    // entries on a vault at revision 7 then get 8, 9 and 10, and the answer says 10.
    for (const auto& src : *list) {
      if (!ValidKind(Text(src, "kind")) || Text(src, "data").empty()) {
        return Fail(400, "An entry needs a kind and its data.");
      }
    }
    for (const auto& src : *list) newItem(src);
    return OK(Value{{"revision", v.revision}});
  }
  if (method == "POST" && path == "/password") {
    auto master = in.find("new");
    if (Text(in, "current_auth") != v.keys["auth"]) return Fail(401, "That master password is not right.");
    if (master == in.end() || !ValidMaster(*master)) return Fail(400, "The new keys are incomplete.");
    for (const char* k : kMasterKeys) v.keys[k] = (*master)[k];
    EndSessions(email, token);
    return OK(Value::object());
  }
  // Takes the new recovery fields from the top level of the body, not from under "new" as
  // /password does, and ends no sessions.
  if (method == "POST" && path == "/recovery-code") {
    if (Text(in, "current_auth") != v.keys["auth"]) return Fail(401, "That master password is not right.");
    if (!ValidRecovery(in)) return Fail(400, "The new keys are incomplete.");
    for (const char* k : kRecoveryKeys) v.keys[k] = in[k];
    return OK(Value::object());
  }
  if (path.starts_with("/items/")) {
    std::string_view digits = path.substr(7);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest of the path must be a number: "12x" stops early at the x, and an empty or too
    // large number sets ec, so each of them gives 404.
    if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(404, "not found");
    auto it = v.items.find(id);
    if (method == "PUT") {
      if (it == v.items.end()) return Fail(404, "That entry was deleted on another device.");
      auto base = in.find("base");
      // The base must be the entry's own revision, so edits to other entries cause no conflict. If
      // two devices edit an entry at revision 5, the first raises it, and the second, still
      // sending 5, gets 409.
      if (base == in.end() || !base->is_number_integer() || base->get<int64_t>() != it->second.revision) {
        return Fail(409, "That entry was changed on another device. Its latest version is shown now.");
      }
      std::string kind = Text(in, "kind");
      std::string data = Text(in, "data");
      if (kind != it->second.kind || data.empty()) return Fail(400, "An entry needs its kind and its data.");
      it->second.data = data;
      it->second.revision = ++v.revision;
      it->second.updated_at = stamp;
      return OK(Value{{"revision", v.revision}, {"item", ItemJSON(it->second)}});
    }
    if (method == "DELETE") {
      if (it == v.items.end()) return Fail(404, "That entry was already deleted.");
      v.items.erase(it);
      // Counted although no entry is left to carry the number, so the vault's revision still shows
      // that something changed.
      ++v.revision;
      return OK(Value{{"revision", v.revision}});
    }
  }
  return Fail(404, "not found");
}

}  // namespace zarkel::testing

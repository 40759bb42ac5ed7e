// The text of state.json and of the records it embeds, and the device key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/client/client.h"

namespace zarkel::client {
namespace {

using base::json::Decode;
using base::json::Encode;
using base::json::EncodeIndent;

// Pins the text byte for byte, down to indentation and key order. State::Save skips the rewrite
// only when state.json equals the fresh encoding exactly, so a change of format makes the next
// save of an unchanged state write and rotate the file once.
TEST(StateJSON, SmallStateExactText) {
  State s;
  s.ServerURL = "https://ctl.example";
  s.DeviceName = "desk <1>";
  s.PrivateKey = "k";
  s.NodeID = 7;
  s.Backup.Every = "1h";
  // Keys marked omit-empty (email, anonymous, vrin_id, last_backup,
  // remote_unattended, services, file_share_on, and inside the records
  // local, key, acked, lock_days) are absent; lists without omit are null.
  EXPECT_EQ(EncodeIndent(s), R"({
  "server_url": "https://ctl.example",
  "device_name": "desk \u003c1\u003e",
  "private_key": "k",
  "node_token": "",
  "node_id": 7,
  "node_ip": "",
  "network_id": 0,
  "network_name": "",
  "network_cidr": "",
  "relay_addr": "",
  "relay_token": "",
  "poll_seconds": 0,
  "peers": null,
  "exit": {
    "id": 0,
    "country_code": "",
    "city": ""
  },
  "backup": {
    "enabled": false,
    "target": 0,
    "folders": null,
    "every": "1h",
    "key_escrowed": false
  },
  "backup_store": {
    "enabled": false,
    "path": ""
  },
  "via": 0,
  "share_off": false,
  "remote_on": false,
  "update": {
    "auto": false
  }
})");
}

// A State with every field set to something other than its zero value. An omit-empty key would
// vanish from the text if its field stayed zero, and a field left out of the Record would still
// compare equal after a round trip. A new field of State therefore needs a value here as well as
// its key in the list below.
State FullState() {
  State s;
  s.ServerURL = "https://ctl.example";
  s.Email = "a@example.com";
  s.DeviceName = "desk";
  // Only EnsureKey parses this field; the JSON codec carries it as plain text, so 12 characters
  // that cannot hold a 32-byte key are fine here.
  s.PrivateKey = "cHJpdmF0ZQ==";
  s.NodeToken = "tok";
  // Above 2147483647, the largest signed 32-bit value, so an id that passed through a signed int
  // on the way would not come back equal.
  s.NodeID = 4000000000u;
  s.NodeIP = "100.96.0.2";
  s.NetworkID = 3;
  s.NetworkName = "home";
  s.NetworkCIDR = "100.96.0.0/16";
  s.RelayAddr = "127.0.0.1:3478";
  s.RelayToken = "00112233445566778899aabbccddeeff";
  s.PollSeconds = 15;
  s.Peers = {control::Node{.ID = 9, .Name = "laptop", .IP = "100.96.0.9"}};
  s.Anonymous = true;
  s.VrinID = "123456789";
  s.Exit = {.ID = 2, .CountryCode = "DE", .City = "Berlin"};
  s.Backup = {.Enabled = true,
              .Target = 9,
              .Local = "/srv/b",
              .Folders = {"/home/a"},
              .Every = "6h",
              .Key = std::string(64, 'a'),
              .KeyEscrowed = true,
              .Acked = {"1-abcd"}};
  // A negative number counts as set: omit-empty drops lock_days at 0 but must keep -1.
  s.BackupStore = {.Enabled = true, .Path = "/srv/store", .LockDays = -1};
  // The 250'000'000 ns become the fraction ".25" in the text, without trailing zeros. The alert's
  // start is left unset, and its zero time is still written out, as year 1.
  s.LastBackup = BackupResult{.Time = base::Time::Unix(1'700'000'000, 250'000'000),
                              .OK = true,
                              .Error = "x",
                              .Snapshot = "1-abcd",
                              .Files = 2,
                              .Bytes = 3,
                              .NewBytes = 1,
                              .Skipped = 1,
                              .Duration = 1'500'000'000,
                              .Skips = {{"/home/a/x", "denied"}},
                              .Checked = true,
                              .Alert = backup::Alert{.Level = "ransomware", .First = "1-abcd"},
                              .LockDays = 14};
  s.Via = 9;
  s.ShareOff = true;
  s.RemoteOn = true;
  s.RemoteUnattended = {{"a2V5", "laptop"}};
  s.Update.Auto = true;
  s.Services = {{.Name = "web", .Port = 8080}};
  s.FileShareOn = true;
  return s;
}

// The round trip alone would accept a renamed or moved key, since reader and writer share one
// field table. The literal list of keys catches that; the round trip then catches values lost or
// altered.
TEST(StateJSON, EveryKeyInOrderAndRoundTrip) {
  State s = FullState();
  std::string text = EncodeIndent(s);
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  // Collects the keys in the order items() yields them, which the comparison below takes as their
  // order in the text.
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "server_url",   "email",        "device_name",  "private_key",
                      "node_token",   "node_id",      "node_ip",      "network_id",
                      "network_name", "network_cidr", "relay_addr",   "relay_token",
                      "poll_seconds", "peers",        "anonymous",    "vrin_id",
                      "exit",         "backup",       "backup_store", "last_backup",
                      "via",          "share_off",    "remote_on",    "remote_unattended",
                      "update",       "services",     "file_share_on"}));
  EXPECT_FALSE(text.ends_with("\n"));

  auto back = Decode<State>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// Pairs each embedded record with its compact text, mostly to show which zero values disappear and
// which stay: a StoreSettings without lock days has no lock_days key, while an empty BackupResult
// keeps its time and counters.
TEST(StateJSON, EmbeddedRecords) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Encode(FullState().Backup),
       R"({"enabled":true,"target":9,"local":"/srv/b","folders":["/home/a"],"every":"6h",)"
       R"("key":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
       R"("key_escrowed":true,"acked":["1-abcd"]})"},
      {Encode(StoreSettings{.Enabled = true, .Path = "/s"}), R"({"enabled":true,"path":"/s"})"},
      {Encode(StoreSettings{.LockDays = 30}), R"({"enabled":false,"path":"","lock_days":30})"},
      {Encode(BackupResult{}),
       R"({"time":"0001-01-01T00:00:00Z","ok":false,"files":0,"bytes":0,"new_bytes":0,)"
       R"("skipped":0,"duration":0})"},
      {Encode(*FullState().LastBackup),
       R"({"time":"2023-11-14T22:13:20.25Z","ok":true,"error":"x","snapshot":"1-abcd",)"
       R"("files":2,"bytes":3,"new_bytes":1,"skipped":1,"duration":1500000000,)"
       R"("skips":[{"path":"/home/a/x","reason":"denied"}],"checked":true,)"
       R"("alert":{"level":"ransomware","first":"1-abcd","since":"0001-01-01T00:00:00Z"},)"
       R"("lock_days":14})"},
      {Encode(RemoteGrant{"a2V5", "laptop"}), R"({"key":"a2V5","name":"laptop"})"},
      {Encode(UpdateSettings{true}), R"({"auto":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StateJSON, ReadingIsLenient) {
  // Unknown keys (top level and nested) are ignored, keys match without
  // regard to case, missing keys keep zero values.
  auto s = Decode<State>(
      R"({"Server_URL":"https://a","future":{"x":[1,2]},"node_id":5,)"
      R"("backup":{"every":"1h","later":true},"last_backup":{"ok":true,"duration":7}})");
  ASSERT_TRUE(s.has_value()) << s.error();
  State want;
  want.ServerURL = "https://a";
  want.NodeID = 5;
  want.Backup.Every = "1h";
  // The key's presence alone fills the optional; what the object does not name, such as the time,
  // stays zero inside it.
  want.LastBackup = BackupResult{.OK = true, .Duration = 7};
  EXPECT_EQ(*s, want);
}

TEST(StateKey, EnsureKey) {
  // A stored key that is not base64 of exactly 32 bytes fails and stays.
  const std::string bad_keys[] = {
      "not base64!", std::string(43, 'A') + "= ",  // white space around is not allowed
      std::string(42, 'A') + "==",                 // 31 bytes
      std::string(44, 'A'),                        // 33 bytes
  };
  // EnsureKey assigns PrivateKey only when it was empty. Replacing a text it cannot parse would
  // silently give the device a new identity.
  for (const auto& bad : bad_keys) {
    State s;
    s.PrivateKey = bad;
    EXPECT_FALSE(s.EnsureKey().has_value()) << bad;
    EXPECT_EQ(s.PrivateKey, bad);
  }

  State fresh;
  auto made = fresh.EnsureKey();
  ASSERT_TRUE(made.has_value()) << made.error();
  // 32 bytes are ten groups of three (40 characters) and two bytes over, which take three
  // characters and one "=": 44 in all.
  EXPECT_EQ(fresh.PrivateKey.size(), 44u);
  EXPECT_TRUE(fresh.PrivateKey.ends_with("="));
  EXPECT_EQ(fresh.PrivateKey, made->String());

  // A stored key is returned as it is, not replaced.
  std::string stored = fresh.PrivateKey;
  // PrivateKey is no longer empty, so this call takes the parsing branch, and equal keys show that
  // parsing reverses String().
  auto again = fresh.EnsureKey();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(fresh.PrivateKey, stored);
}

}  // namespace
}  // namespace zarkel::client

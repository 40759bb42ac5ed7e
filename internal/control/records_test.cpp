/*
 * Pins down the JSON form of the control records and the rules for reading it. Some tests compare
 * encoded text with a fixed string, which fixes key names, key order and which empty fields are
 * left out. Others encode a record, decode it and compare the result, by value where the type has
 * a comparison and by text where it has none. A table of small texts then covers what decoding
 * accepts and refuses, and the last test checks the lookups by system word and country code.
 */
#include <gtest/gtest.h>

#include "internal/control/control.h"
#include "version.h"

namespace zarkel::control {
namespace {

using base::json::Decode;
using base::json::Encode;

// Only the two keys without kOmitEmpty remain. The empty endpoint list must come out as null.
TEST(Records, MinimalMapRequest) {
  MapRequest req;
  // Taken from version.h while the expected text below is a literal, so a change of Version needs
  // a change there too.
  req.Version = std::string(Version);
  EXPECT_EQ(Encode(req), R"({"endpoints":null,"version":"1.2.23"})");
}

// Sets every field to something other than its zero value, so that each key appears and its place
// can be checked.
TEST(Records, FullMapRequestKeepsKeyOrder) {
  MapRequest req;
  req.Endpoints = {"203.0.113.7:41641", "192.168.1.20:41641"};
  req.Version = "1.2.23";
  req.Exit = 7;
  req.Store = true;
  req.Share = true;
  req.Via = 3;
  req.Remote = true;
  // Filled by position: name, port, scheme, host, target port. The empty host and the 0 must not
  // appear in the text.
  req.Services = {{"Files", 8080, "http", "", 0}};
  // Time and AlertSince stay unset on purpose: both are expected as year 1, while the unset texts
  // and lists disappear.
  req.Backup = BackupReport{.Target = 2, .OK = true, .Files = 10, .Bytes = 1024};
  req.Antivirus = AVReport{.Level = "protected", .Engine = "scanner"};
  req.AVDone = 4;
  req.PIN = PINProof{"00ff", "ab"};
  EXPECT_EQ(Encode(req),
            R"({"endpoints":["203.0.113.7:41641","192.168.1.20:41641"],"version":"1.2.23",)"
            R"("exit":7,"store":true,"share":true,"via":3,"remote":true,)"
            R"("services":[{"name":"Files","port":8080,"scheme":"http"}],)"
            R"("backup":{"target":2,"time":"0001-01-01T00:00:00Z","ok":true,"files":10,)"
            R"("bytes":1024,"alert_since":"0001-01-01T00:00:00Z"},)"
            R"("antivirus":{"level":"protected","engine":"scanner","real_time":false,)"
            R"("active":0,"checked":"0001-01-01T00:00:00Z"},"av_done":4,)"
            R"("pin":{"salt":"00ff","hash":"ab"}})");
}

TEST(Records, ZeroTimesAndAlwaysWrittenKeys) {
  Session s;
  s.ID = 9;
  // Seconds, nanoseconds and offset from UTC in seconds. 1,700,000,000 is 22:13:20 UTC, so an
  // offset of 3600 shows 23:13:20 with "+01:00", and half a second is written as ".5" without
  // trailing zeros.
  s.Until = base::Time::Unix(1'700'000'000, 500'000'000, 3600);
  EXPECT_EQ(Encode(s),
            R"({"id":9,"peer":{"id":0,"name":"","ip":"","public_key":"","os":"","online":false,)"
            R"("last_seen":"0001-01-01T00:00:00Z","exit_node":false,"backup_store":false,)"
            R"("share_net":false,"remote":false},"viewer":false,"guest":false,)"
            R"("until":"2023-11-14T23:13:20.5+01:00","ends":"0001-01-01T00:00:00Z"})");

  AVReport r;
  r.Level = "risk";
  r.Checked = base::Time::Unix(1'700'000'000);
  std::string text = Encode(r);
  // Searches for the bare key names, so the values set above must not contain any of these words.
  for (auto key : {"sig_updated", "quick_scan", "full_scan", "threats", "reasons"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  // Without an offset the time ends in "Z", and a whole second has no fraction.
  EXPECT_NE(text.find(R"("checked":"2023-11-14T22:13:20Z")"), std::string::npos);
}

TEST(Records, EscapesMarkupAndReplacesInvalidUTF8) {
  Node n;
  // The last byte, 0xFF, can never occur in valid UTF-8.
  n.Name = "<b>&</b>\xff";
  std::string text = Encode(n);
  EXPECT_NE(text.find(R"("name":"\u003cb\u003e\u0026\u003c/b\u003e)"
                      "\xEF\xBF\xBD\""),
            std::string::npos)
      << text;
  // The markup escapes are undone by decoding, but the replaced byte is not: the name comes back
  // with U+FFFD in its place.
  EXPECT_EQ(Decode<Node>(text)->Name, "<b>&</b>\xEF\xBF\xBD");
}

// Every record read back from its own text is the same record.
TEST(Records, RoundTrip) {
  // LastSeen has a fraction and a negative offset so that both must survive the trip.
  Node peer{.ID = 4,
            .Name = "laptop",
            .IP = "100.64.0.4",
            .PublicKey = "k",
            .OS = "linux",
            .Online = true,
            .LastSeen = base::Time::Unix(1'700'000'000, 123'000'000, -5 * 3600),
            .RemoteCtl = true,
            .Endpoints = {"1.2.3.4:5"},
            .VrinID = "123456789",
            .Services = {{"Printer", 631, "printer", "192.168.1.9", 6310}}};
  MapResponse m;
  m.Node = peer;
  m.Network = {1, "home", "100.64.0.0/10"};
  m.Peers = {peer, peer};
  m.Relay = {"relay.example:3478", "00112233445566778899aabbccddeeff"};
  m.PollSeconds = 15;
  m.AVCommand = AVCommand{3, "quick"};
  // By position: id, peer, viewer, guest, until, ends, who. Ends is a zero time, which must read
  // back as equal to a zero time.
  m.Sessions = {{7, peer, true, true, base::Time::Unix(5), base::Time(), "Ann"}};
  m.Latest = "1.2.24";
  auto back = Decode<MapResponse>(Encode(m));
  // Stops the test here on failure, since the lines below reach into the decoded value.
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Node, m.Node);
  EXPECT_EQ(back->Peers, m.Peers);
  EXPECT_EQ(back->Relay, m.Relay);
  EXPECT_EQ(back->Sessions, m.Sessions);
  EXPECT_EQ(back->AVCommand, m.AVCommand);
  // MapResponse has no comparison; the text also covers the fields not compared above, such as
  // Network, PollSeconds and Latest.
  EXPECT_EQ(Encode(*back), Encode(m));

  // QuickScan and FullScan are left unset, so their keys are missing from the text and must read
  // back as zero times for the comparison to hold.
  AVReport av{
      .Level = "attention",
      .Reasons = {"Turn it on."},
      .Engine = "scanner",
      .SigVersion = "27000",
      .SigUpdated = base::Time::Unix(100),
      .Active = 1,
      .Threats = {{"x@100", "Eicar", "Severe", "/tmp/e", base::Time::Unix(100), "Detected", true}},
      .Checked = base::Time::Unix(200),
      .Checks = {{"scanner", "Scanner", "warn", "Old", "Update it."}},
      .Can = {"quick", "update"}};
  auto av_back = Decode<AVReport>(Encode(av));
  ASSERT_TRUE(av_back.has_value());
  EXPECT_EQ(*av_back, av);

  ExitConfig ec{.Exit = {3, "DE", "Berlin"},
                .PrivateKey = "p",
                .Addresses = {"10.2.0.2/32"},
                .DNS = {"10.2.0.1"},
                .MTU = 1420,
                .PeerPublicKey = "q",
                .Endpoint = "198.51.100.1:51820",
                .AllowedIPs = {"0.0.0.0/0"},
                .Keepalive = 25};
  EXPECT_EQ(Encode(*Decode<ExitConfig>(Encode(ec))), Encode(ec));

  // Only the second of the three systems has a file: the other two keys must vanish, while the
  // empty URL inside the file stays.
  UpdateManifest um{"1.2.24", std::nullopt, UpdateFile{"z.pkg", "", "ab", 10}, std::nullopt};
  EXPECT_EQ(Encode(um),
            R"({"version":"1.2.24","mac":{"file":"z.pkg","url":"","sha256":"ab","size":10}})");
  EXPECT_EQ(Encode(*Decode<UpdateManifest>(Encode(um))), Encode(um));
}

// Records not covered above: written, read back and written again, byte for byte.
template <class T>
void ExpectStableText(const T& record) {
  // Comparing text lets this serve types without a comparison. A field lost in decoding shows only
  // if its value is not the zero value, so callers should pass filled records.
  std::string text = Encode(record);
  auto back = Decode<T>(text);
  // A fatal assertion needs a function returning void, and it leaves only this helper; the calling
  // test goes on.
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
  EXPECT_EQ(Encode(*back), text);
}

TEST(Records, RoundTripTheRest) {
  Node n{.ID = 2, .Name = "desk", .IP = "100.64.0.2"};
  ExpectStableText(
      RegisterRequest{"tok", "ann@example.com", "pw", false, "desk", "k", "linux", "1.2.23"});
  // The other half of the record's keys: here the credentials drop out and "anonymous" appears.
  ExpectStableText(RegisterRequest{.Anonymous = true, .DeviceName = "desk"});
  ExpectStableText(RegisterResponse{
      "tok", "ann@example.com", n, {1, "home", "100.64.0.0/10"}, {n}, {"r:1", "aa"}, 15});
  ExpectStableText(ExitList{{{1, "DE", "Berlin"}, {2, "US", "Dallas"}}});
  ExpectStableText(ExitConnectRequest{5});
  ExpectStableText(LogoutRequest{true});
  ExpectStableText(RenameRequest{"new name"});
  ExpectStableText(SessionRequest{"123456789", "654321", 0});
  ExpectStableText(SessionRequest{.NodeID = 4});
  ExpectStableText(SessionRef{99});
  ExpectStableText(BackupReport{.Target = 3,
                                .Time = base::Time::Unix(10),
                                .Error = "disk full",
                                .Alert = "ransomware",
                                .AlertSince = base::Time::Unix(9),
                                .AlertReasons = {"many files changed"},
                                .LockDays = 14});
  ExpectStableText(BackupKeyRequest{std::string(64, 'c'), "desk"});
  ExpectStableText(BackupKeyList{{{2, "desk", std::string(64, 'c')}}});
  ExpectStableText(ErrorResponse{"no"});
  ExpectStableText(PINProof{"00ff", "ab"});
  ExpectStableText(Service{"Files", 8080, "https", "10.0.0.5", 443});

  // A round trip cannot notice a key misspelled in the field list, since writing and reading share
  // that list; these fixed texts can.
  EXPECT_EQ(Encode(LogoutRequest{true}), R"({"anonymous":true})");
  EXPECT_EQ(Encode(LogoutRequest{}), "{}");
  EXPECT_EQ(Encode(SessionRequest{.NodeID = 4}), R"({"node_id":4})");
  EXPECT_EQ(
      Encode(RegisterRequest{.DeviceName = "d", .PublicKey = "k", .OS = "linux", .Version = "1"}),
      R"({"device_name":"d","public_key":"k","os":"linux","version":"1"})");
}

// Each row gives a text, whether it must decode, and the expected PollSeconds and number of peers.
// The id 4294967295 is the largest that fits in 32 bits and one more is refused. The number 1e3 is
// refused although it equals 1000. Of two keys that differ only in case, the later wins: 22 then
// 23 gives 23.
TEST(Records, DecodeRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    int64_t poll;
    size_t peers;
  } cases[] = {
      {"unknown keys ignored", R"({"poll_seconds":20,"extra":{"a":[1]},"more":null})", true, 20, 0},
      {"keys match without case", R"({"Poll_Seconds":21})", true, 21, 0},
      {"the later key wins", R"({"poll_seconds":22,"POLL_SECONDS":23})", true, 23, 0},
      {"null list", R"({"peers":null,"poll_seconds":1})", true, 1, 0},
      {"null leaves zero", R"({"poll_seconds":null})", true, 0, 0},
      {"peers read", R"({"peers":[{"id":1},{"id":4294967295}]})", true, 0, 2},
      {"whitespace around", " \n{\"poll_seconds\":2}\n ", true, 2, 0},
      {"uint32 too large", R"({"peers":[{"id":4294967296}]})", false, 0, 0},
      {"uint32 negative", R"({"peers":[{"id":-1}]})", false, 0, 0},
      {"fraction", R"({"poll_seconds":1.5})", false, 0, 0},
      {"exponent", R"({"poll_seconds":1e3})", false, 0, 0},
      {"string for number", R"({"poll_seconds":"15"})", false, 0, 0},
      {"object for list", R"({"peers":{}})", false, 0, 0},
      {"bad time", R"({"node":{"last_seen":"yesterday"}})", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"truncated", R"({"poll_seconds":1)", false, 0, 0},
      {"trailing data", R"({"poll_seconds":1} x)", false, 0, 0},
      {"not an object", R"([1,2])", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = Decode<MapResponse>(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    // A refused text has no value to look at, so only the error's prefix is checked and the row's
    // poll and peers are ignored.
    if (!m) {
      EXPECT_TRUE(m.error().Message().starts_with("json: ")) << c.name << m.error().Message();
      continue;
    }
    EXPECT_EQ(m->PollSeconds, c.poll) << c.name;
    EXPECT_EQ(m->Peers.size(), c.peers) << c.name;
  }
}

TEST(Records, ForOSAndCountryName) {
  UpdateManifest m;
  m.Linux = UpdateFile{"z.deb", "", "", 0};
  // Only Linux is set so far, so a known word whose member has no value gives none.
  EXPECT_FALSE(m.ForOS("darwin").has_value());
  EXPECT_EQ(m.ForOS("linux")->File, "z.deb");
  // The word is matched with case, so "Linux" finds nothing even though the Linux file is set.
  EXPECT_FALSE(m.ForOS("Linux").has_value());
  m.Windows = UpdateFile{"z.exe", "", "", 0};
  EXPECT_EQ(m.ForOS("windows")->File, "z.exe");

  EXPECT_EQ(CountryName("DE"), "Germany");
  EXPECT_EQ(CountryName("de"), "de");
  EXPECT_EQ(CountryName("XX"), "XX");
  EXPECT_EQ(CountryName("TR"), "T\u00fcrkiye");
  EXPECT_EQ(CountryName("GB"), "United Kingdom");
  // The leading space is not trimmed, so this counts as an unknown code and comes back unchanged.
  EXPECT_EQ(CountryName(" DE"), " DE");
}

}  // namespace
}  // namespace zarkel::control

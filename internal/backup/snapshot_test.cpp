/*
 * Checks the rules for snapshot names, paths, manifests and their sealed form. Most manifest tests
 * start from sample(), whose entry order differs from the sorted order, so listing and selection
 * can be told apart. The encoding tests compare exact JSON, then seal it with a fresh key and open
 * it again to compare the fields. Hand-written texts sealed under the right prefix and name reach
 * the size bound or the decoder, while blobs under a different prefix or name stop at decryption.
 */
#include "internal/backup/snapshot.h"

#include <gtest/gtest.h>

#include <random>

#include <algorithm>

namespace zarkel::backup {
namespace {

// Keeps the order of the entries, so comparing the result checks sequence as well as membership.
std::vector<std::string> paths(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Path);
  return out;
}

// The cases sit on both sides of each limit: 20 digits and 16 hex characters pass, while 21
// digits, 17 hex characters or 3 hex characters fail. Upper-case hex and a trailing suffix fail
// too.
TEST(Names, Validity) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"1765929600123456789-0a1b2c3d", true},
      {"1-abcd", true},
      {"12345678901234567890-0123456789abcdef", true},
      {"1765929600123456789-0A1B2C3D", false},
      {"-abcd", false},
      {"123456789012345678901-abcd", false},
      {"1-abc", false},
      {"1-0123456789abcdef0", false},
      {"1-abcd.meta", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
  EXPECT_TRUE(ValidID(std::string(64, 'f')));
  EXPECT_FALSE(ValidID(std::string(64, 'F')));
  EXPECT_FALSE(ValidID(std::string(63, 'f')));
  // This text is 64 characters long, so its length is right and only the check of the characters
  // can refuse it.
  EXPECT_FALSE(ValidID("../" + std::string(61, 'f')));
  // Plain byte order would put "100" before "99"; the shorter number part has to win for age order
  // to hold.
  EXPECT_TRUE(snapshotLess("99-ffff", "100-0000"));
  EXPECT_TRUE(snapshotLess("100-0000", "100-0001"));
  EXPECT_FALSE(snapshotLess("100-0001", "100-0000"));
  // The name carries seconds and nanoseconds as one number, 1765929600 * 10^9 + 5. Its tail is
  // random, so only the prefix and the general form can be checked.
  std::string n = newSnapshotName(base::Time::Unix(1765929600, 5));
  EXPECT_TRUE(n.starts_with("1765929600000000005-")) << n;
  EXPECT_TRUE(ValidName(n)) << n;
}

// The roots are the edge cases: "/" has an empty key, base and parent, the parent of "D:\Users"
// keeps its separator, and a bare "D:" is its own base without a parent.
TEST(Paths, Rules) {
  struct Case {
    std::string p, parent, base, key;
  } cases[] = {
      {"/", "", "", ""},
      {"/Users/", "/", "Users", "/users"},
      {"/Users/ann/", "/Users", "ann", "/users/ann"},
      {"D:\\Users\\Ann", "D:\\Users", "Ann", "d:\\users\\ann"},
      {"D:\\Users", "D:\\", "Users", "d:\\users"},
      {"D:", "", "D:", "d:"},
      {"file", "", "file", "file"},
      {"/Users/ÄNN/Ωmega", "/Users/ÄNN", "Ωmega", "/users/änn/ωmega"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentOf(c.p), c.parent) << c.p;
    EXPECT_EQ(baseOf(c.p), c.base) << c.p;
    EXPECT_EQ(pathKey(c.p), c.key) << c.p;
  }
  struct Under {
    std::string p, folder;
    bool want;
  } unders[] = {
      {"/Users/Ann/doc.txt", "/users/ann/", true},
      {"/Users/Annette", "/Users/Ann", false},
      {"/Users/Ann", "/Users/Ann", true},
      {"/anything/at/all", "/", true},
      {"C:\\Users\\Ann\\x", "c:\\users", true},
      {"/Users/ÄNN/x", "/users/änn", true},
      {"/Us", "/Users", false},
  };
  // A match has to end at a separator: "/Users/Annette" begins with "/Users/Ann" but is not inside
  // it. A folder counts as under itself.
  for (const auto& u : unders) EXPECT_EQ(under(u.p, u.folder), u.want) << u.p << " in " << u.folder;
}

// Pictures comes before Documents and b.txt before A.txt on purpose: sorted output then differs
// from manifest order.
Manifest sample() {
  Manifest m;
  m.Name = "1765929600123456789-0a1b2c3d";
  m.Roots = {"/Users/ann/Documents", "/Users/ann/Pictures"};
  auto dir = [](std::string p) { return Entry{p, true}; };
  // The values go by field position: size 3, modification time 7, one 64-character chunk ID and
  // Look 1. Reordering the fields of Entry would change what they mean.
  auto file = [](std::string p) { return Entry{p, false, 3, 7, {std::string(64, 'a')}, 1}; };
  m.Entries = {dir("/Users/ann/Pictures"),
               file("/Users/ann/Pictures/z.jpg"),
               dir("/Users/ann/Documents"),
               file("/Users/ann/Documents/b.txt"),
               file("/Users/ann/Documents/A.txt"),
               dir("/Users/ann/Documents/Sub"),
               file("/Users/ann/Documents/Sub/c.txt")};
  return m;
}

TEST(Manifest, ChildrenAndSelect) {
  Manifest m = sample();
  EXPECT_EQ(paths(m.Children("")),
            (std::vector<std::string>{"/Users/ann/Documents", "/Users/ann/Pictures"}));
  // The lower-case spelling and trailing slash still find the folder. Sub leads because folders
  // precede files, and its c.txt is absent because only direct children are listed.
  EXPECT_EQ(paths(m.Children("/users/ann/documents/")),
            (std::vector<std::string>{"/Users/ann/Documents/Sub", "/Users/ann/Documents/A.txt",
                                      "/Users/ann/Documents/b.txt"}));
  EXPECT_EQ(paths(m.Children("/Users/ann/Pictures")),
            (std::vector<std::string>{"/Users/ann/Pictures/z.jpg"}));
  EXPECT_TRUE(m.Children("/nowhere").empty());

  // Unlike Children, Select includes the folder itself and everything below it, and leaves b.txt
  // before A.txt as in the manifest.
  EXPECT_EQ(paths(m.Select({"/users/ann/documents"})),
            (std::vector<std::string>{"/Users/ann/Documents", "/Users/ann/Documents/b.txt",
                                      "/Users/ann/Documents/A.txt", "/Users/ann/Documents/Sub",
                                      "/Users/ann/Documents/Sub/c.txt"}));
  EXPECT_EQ(m.Select({}).size(), m.Entries.size());
  // Overlapping choices give each entry once.
  EXPECT_EQ(m.Select({"/Users/ann/Documents/Sub", "/Users/ann/Documents"}).size(), 5u);
}

// Compares whole texts, so a renamed, reordered or newly omitted field fails here.
TEST(Manifest, JSONFormIsPinned) {
  Manifest m;
  m.Name = "1-abcd";
  // The last argument is the zone offset in seconds: midnight UTC is written as 01:00 with +01:00,
  // and the half second as ".5".
  m.Time = base::Time::Unix(1765929600, 500000000, 3600);
  m.Device = "ann's <laptop>";
  m.DeviceID = 7;
  m.Roots = {"/r"};
  m.Files = 1;
  m.Dirs = 1;
  m.Bytes = 3;
  m.Duration = std::chrono::milliseconds(1500);
  m.Checked = true;
  // Zero fields of an entry are left out, so the third one shrinks to its path alone.
  m.Entries = {Entry{"/r", true}, Entry{"/r/f", false, 3, 9, {"ab"}, 1}, Entry{"/r/e"}};
  m.Skips = {Skip{"/r/x", "access denied"}};
  EXPECT_EQ(EncodeManifest(m),
            R"({"name":"1-abcd","time":"2025-12-17T01:00:00.5+01:00","device":"ann's )"
            R"(\u003claptop\u003e","device_id":7,"roots":["/r"],"files":1,"dirs":1,"bytes":3,)"
            R"("skipped":0,"new_bytes":0,"duration":1500000000,"checked":true,"entries":[)"
            R"({"p":"/r","d":true},{"p":"/r/f","s":3,"m":9,"c":["ab"],"x":1},{"p":"/r/e"}],)"
            R"("skips":[{"path":"/r/x","reason":"access denied"}]})");
  // An unset summary still writes its zero counts, null roots and zero time; only checked and
  // alert may vanish. Inside the alert, since stays even when zero.
  Snapshot s;
  s.Name = "1-abcd";
  s.Alert = Alert{"threat", "", {}, false, {"found"}};
  EXPECT_EQ(EncodeSnapshot(s),
            R"({"name":"1-abcd","time":"0001-01-01T00:00:00Z","device":"","device_id":0,)"
            R"("roots":null,"files":0,"dirs":0,"bytes":0,"skipped":0,"new_bytes":0,"duration":0,)"
            R"("alert":{"level":"threat","since":"0001-01-01T00:00:00Z","reasons":["found"]}})");
}

TEST(Manifest, ListingCodecMatchesRecordCodec) {
  // The listing is written and read by hand for speed; it must agree with
  // the record codec, escapes and odd inputs included.
  Manifest m = sample();
  // Mixes characters that JSON must escape with ones HTML-style escaping touches, U+2028, and a
  // negative size.
  m.Entries.push_back(Entry{"/r/<a&b>\"q\"\\\n\xe2\x80\xa8é", false, -1, 1, {}, 2});
  m.Entries.push_back(Entry{"/r/bad\xff"});
  m.Skips = {Skip{"/r/<x>", "access denied"}};
  // A general JSON parser reads the text here, so a mistake shared by the hand-written writer and
  // reader cannot hide.
  base::json::Value v = base::json::Value::parse(EncodeManifest(m));
  EXPECT_EQ(v["entries"][7]["p"], "/r/<a&b>\"q\"\\\n\u2028é");
  // The invalid byte becomes U+FFFD, so this path does not survive a round trip; below, only entry
  // 7 is compared in full.
  EXPECT_EQ(v["entries"][8]["p"], "/r/bad\xef\xbf\xbd");
  Cipher c(*NewKey());
  auto back = OpenManifest(c, m.Name, *sealManifest(c, m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Entries.size(), 9u);
  EXPECT_EQ(back->Entries[7], m.Entries[7]);
  EXPECT_EQ(back->Skips, m.Skips);

  // Keys match in any letter case and a null entry counts as an empty one, hence two entries in
  // the first case. Look is a uint8_t, so 300 is out of range.
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
    size_t entries;
  } cases[] = {
      {R"({"name":"1-abcd","Entries":[{"P":"/x","S":5},null]})", "", 2},
      {R"({"entries":null,"skips":null})", "", 0},
      {R"({"entries":[{"p":"/x","s":"big"}]})", "json", 0},
      {R"({"entries":[{"p":"/x","x":300}]})", "json", 0},
      {R"({"entries":[[1]]})", "json", 0},
      {R"({"entries":[{"p":"/x"})", "json: unexpected end of JSON input", 0},
  };
  for (const auto& tc : cases) {
    auto got = OpenManifest(c, "1-abcd", c.Seal(tc.text, std::string(kManifestPrefix) + "1-abcd"));
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.text << ": " << got.error();
      EXPECT_EQ(got->Entries.size(), tc.entries) << tc.text;
    } else {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_TRUE(got.error().Message().starts_with("snapshot 1-abcd: " + tc.error)) << got.error();
    }
  }
  auto odd =
      OpenManifest(c, "1-abcd", c.Seal(cases[0].text, std::string(kManifestPrefix) + "1-abcd"));
  EXPECT_EQ(odd->Entries[0], (Entry{"/x", false, 5}));
}

// Prefix and name together form the associated data, so changing either one must make opening
// fail.
TEST(Manifest, SealedUnderItsName) {
  Cipher c(*NewKey());
  Manifest m = sample();
  m.Alert = Alert{"ransomware", m.Name, base::Time::Unix(5), false, {"why"}, 1};
  // The manifest is passed as its Snapshot base, so the meta holds the summary without entries or
  // skips.
  auto meta = sealMeta(c, m);
  auto full = sealManifest(c, m);
  ASSERT_TRUE(meta && full);

  auto s = OpenMeta(c, m.Name, *meta);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Roots, m.Roots);
  EXPECT_EQ(s->Alert, m.Alert);
  auto back = OpenManifest(c, m.Name, *full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Entries, m.Entries);

  // A blob moved to another name, or opened as the other kind, does not open.
  const std::string other = "1765929600123456790-0a1b2c3d";
  for (auto got : {OpenMeta(c, other, *meta).error(), OpenMeta(c, m.Name, *full).error(),
                   OpenManifest(c, m.Name, *meta).error()}) {
    EXPECT_EQ(got.Message(), "cannot decrypt: wrong key or damaged data");
  }
  // A small blob that unpacks to more than such a record holds is damaged.
  for (auto got : {OpenMeta(c, m.Name,
                            c.Seal(std::string(kMaxMetaData + 1, ' '),
                                   std::string(kMetaPrefix) + m.Name))
                       .error(),
                   OpenManifest(c, m.Name,
                                c.Seal(std::string(kMinManifestCap + 1, ' '),
                                       std::string(kManifestPrefix) + m.Name))
                       .error()}) {
    // Both texts are one byte over their limit and sealed under the right name, so the size bound
    // refuses them, not the decryption.
    EXPECT_TRUE(base::Is(got, ErrDecompress)) << got;
  }
  // Past the size of small records the bound grows with the blob, as far
  // as real manifests pack: a deep tree of folders opens, data that packs
  // 700 to 1 does not.
  Manifest deep = m;
  // Each path takes 10 + 40 * 8 + 9 = 339 bytes, so 60000 entries come to over 20 million bytes
  // that repeat heavily and pack small.
  std::string path = "/Users/ann";
  for (int i = 0; i < 40; ++i) path += fmt::format("/level{:02}", i);
  deep.Entries.clear();
  for (int i = 0; i < 60000; ++i) {
    deep.Entries.push_back(Entry{.Path = fmt::format("{}/f{:07}", path, i), .Dir = true});
  }
  auto deep_blob = sealManifest(c, deep);
  ASSERT_TRUE(deep_blob);
  // Without this the manifest could fit under the fixed minimum, and the growing bound would go
  // untested.
  ASSERT_GT(EncodeManifest(deep).size(), kMinManifestCap);
  auto deep_back = OpenManifest(c, m.Name, *deep_blob);
  ASSERT_TRUE(deep_back) << deep_back.error();
  EXPECT_EQ(deep_back->Entries.size(), 60000u);
  std::string packed(40000, '\0');
  // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so they set the
  // blob's size at about 40000 bytes, while the 28,000,000 spaces added next cost little.
  std::mt19937 rng(1);
  for (auto& ch : packed) ch = static_cast<char>(rng());
  packed.append(700 * packed.size(), ' ');
  auto bomb = OpenManifest(c, m.Name, c.Seal(packed, std::string(kManifestPrefix) + m.Name));
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(base::Is(bomb.error(), ErrDecompress)) << bomb.error();
  // A blob that opens but is not the record names the snapshot.
  std::string junk = c.Seal("[1,2]", std::string(kMetaPrefix) + m.Name);
  auto bad = OpenMeta(c, m.Name, junk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("snapshot " + m.Name + ": ")) << bad.error();
}

}  // namespace
}  // namespace zarkel::backup

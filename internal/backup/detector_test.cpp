/*
 * Pins down how bytes, names and whole backup runs are judged. The free functions are called
 * directly with generated samples that lie on both sides of a limit. The Detector tests go through
 * Scene: Old fills the previous manifest, Kept and Reread queue the files of the run, and Verdict
 * feeds these in order to a new Detector and asks for its alert. Limits are held by pairs of
 * cases, such as 49 and 50 files or two and three folders, so moving one in the detector fails a
 * test here.
 */
#include "internal/backup/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace zarkel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// The seed is fixed and the standard defines mt19937's output exactly, so a sample near the
// threshold gives the same verdict on each run. With the same seed a shorter sample is a prefix of
// a longer one: 1,023 and 1,024 bytes differ by the last byte alone.
std::string RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  // The cast keeps the low 8 bits of a 32-bit draw, which are evenly spread over the 256 byte
  // values.
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The sentence has 27 distinct characters, space included, so the entropy cannot pass log2(27),
// about 4.75 bits, however long the text is.
std::string Text(size_t n) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog ";
  std::string out;
  while (out.size() < n) out += kWords;
  out.resize(n);
  return out;
}

TEST(Scrambled, JudgesSamplesBySizeSignatureAndEntropy) {
  // Every byte value exactly 256 times: entropy exactly 8.
  std::string even;
  for (int i = 0; i < 65536; ++i) even.push_back(static_cast<char>(i % 256));
  // Exact equality is possible because each term is 1/256 times 8, which a double holds without
  // rounding, and 256 of them add up to 8.
  EXPECT_DOUBLE_EQ(entropy(even), 8.0);
  EXPECT_TRUE(Scrambled(even));
  // The threshold rises with the size: about 7.72 bits for 1,024 bytes and 7.92 for 4,096. A
  // random sample of these sizes is expected near 7.82 and 7.96, just above.
  EXPECT_TRUE(Scrambled(RandomBytes(1024)));
  EXPECT_TRUE(Scrambled(RandomBytes(4096)));
  // Refused for its size, one byte under kLookMinSample, before any entropy is computed.
  EXPECT_FALSE(Scrambled(RandomBytes(1023)));
  EXPECT_FALSE(Scrambled(Text(65536)));
  // Half random, half text: dense but not close enough to 8 bits.
  EXPECT_FALSE(Scrambled(RandomBytes(2048) + Text(2048)));

  // Known formats are dense by nature and never count.
  const std::vector<std::string> heads = {std::string("PK\x03\x04", 4),
                                          std::string("\x1f\x8b", 2),
                                          std::string("\x28\xb5\x2f\xfd", 4),
                                          std::string("\xff\xd8\xff", 3),
                                          std::string("%PDF"),
                                          std::string("VB1"),
                                          std::string("\0\0\0\x20"
                                                      "ftyp",
                                                      8),
                                          std::string("\x00\x00\x01\xba", 4)};
  // The 8,192 random bytes after the head would pass the entropy test, so a false result here
  // comes from the signature. The ftyp head also proves that a signature may start at offset 4.
  for (const auto& head : heads) {
    std::string data = head + RandomBytes(8192);
    EXPECT_TRUE(packed(data)) << head;
    EXPECT_FALSE(Scrambled(data)) << head;
  }
  // A signature longer than the data does not match.
  EXPECT_FALSE(packed(std::string("\x89PNG", 4)));
}

// A sample that is too small must give kLookNone and not kLookReadable, because the detector
// treats a file never judged differently from one that was readable.
TEST(Scrambled, LookComesFromTheFirst64KiBOfTheFirstChunk) {
  EXPECT_EQ(lookOf(""), kLookNone);
  EXPECT_EQ(lookOf(RandomBytes(1023)), kLookNone);
  EXPECT_EQ(lookOf(Text(2048)), kLookReadable);
  EXPECT_EQ(lookOf(RandomBytes(2048)), kLookScrambled);
  // The megabyte of random bytes starts right after the sample ends, so it must not influence the
  // look.
  EXPECT_EQ(lookOf(Text(65536) + RandomBytes(1 << 20)), kLookReadable);
}

TEST(NoteName, MatchesNoteWordsWithNoteExtensions) {
  struct Case {
    std::string_view name;
    bool note;
  };
  // HOW_TO_DECRYPT.txt is split into its stem and .txt, and the stem is squashed to howtodecrypt,
  // a listed word. A name without a dot has the empty extension, which is on the list of note
  // extensions too. The name .txt has an empty stem and fails on length.
  for (const Case& c : std::initializer_list<Case>{
           {"README.txt", false},  // "readme" holds no note word
           {"HOW_TO_DECRYPT.txt", true},
           {"Restore-My-Files.html", true},
           {"How_To_Decrypt.pdf", false},  // not a note extension
           {"decrypt_my_files", true},     // no extension at all
           {"RECOVER-FILES.TXT", true},
           {"decryptor.md", true},
           {"ransom.txt", false},  // stem of 6 letters, no word
           {".txt", false},
       }) {
    EXPECT_EQ(noteName(c.name), c.note) << c.name;
  }
  EXPECT_EQ(squash("How To-Decrypt_2!"), "howtodecrypt2");
  // The last extension alone counts, in lower case: DOCX stays part of the stem.
  EXPECT_EQ(extOf("/Users/ann/Report.DOCX.Locked"), "locked");
  EXPECT_EQ(extOf("C:\\data\\file"), "");
  // The dot belongs to the folder; extOf looks at the last path element, which has none.
  EXPECT_EQ(extOf("/a.b/file"), "");
}

// A previous snapshot and a run over it.
class Scene {
 public:
  // Without a parent, Verdict passes nullptr, as for a first backup, and entries added with Old
  // have no effect.
  explicit Scene(bool with_parent = true) : with_parent_(with_parent) {}
  void Old(const std::string& path, uint8_t look = kLookReadable) {
    parent_.Entries.push_back(Entry{.Path = path, .Size = 4096, .Look = look});
  }
  // Files of this run, given after every Old.
  void Kept(const std::string& path) { now_.push_back({path, false, 0}); }
  // The order of Kept and Reread calls becomes the scan order the detector sees, which can decide
  // the file named in a reason or the first example.
  void Reread(const std::string& path, uint8_t look) { now_.push_back({path, true, look}); }

  // Builds a new Detector on each call, so counts from an earlier verdict cannot leak into the
  // next one.
  std::optional<Alert> Verdict() {
    Detector d(with_parent_ ? &parent_ : nullptr);
    for (const auto& f : now_) d.file(f.path, f.reread, f.look);
    return d.verdict();
  }

 private:
  struct File {
    std::string path;
    bool reread;
    uint8_t look;
  };
  bool with_parent_;
  Manifest parent_;
  std::vector<File> now_;
};

// Different numbers give different folders, which lets a test spread one file name over as many
// folders as a rule needs.
std::string Dir(int i) { return "/Users/ann/d" + std::to_string(i); }

TEST(Detector, FirstBackupAlertsOnNotesInThreeFoldersOrFiftyKnownExtensions) {
  Scene notes(false);
  for (int i = 0; i < 3; ++i) notes.Reread(Dir(i) + "/HOW_TO_DECRYPT.txt", kLookReadable);
  auto alert = notes.Verdict();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Level, "ransomware");
  EXPECT_EQ(alert->Notes, 3);
  EXPECT_THAT(alert->Reasons,
              ElementsAre("3 new files have a ransom note's name (HOW_TO_DECRYPT.txt)."));

  // Same files, one folder fewer: two notes stay below the limit for a run with nothing to compare
  // against.
  Scene two_dirs(false);
  for (int i = 0; i < 2; ++i) two_dirs.Reread(Dir(i) + "/HOW_TO_DECRYPT.txt", kLookReadable);
  EXPECT_FALSE(two_dirs.Verdict());

  for (int n : {49, 50}) {
    Scene ext(false);
    // Look 0 is kLookNone, so the contents say nothing and the extension is the sole ground for an
    // alert.
    for (int i = 0; i < n; ++i) ext.Reread(Dir(0) + "/f" + std::to_string(i) + ".locked", 0);
    auto v = ext.Verdict();
    EXPECT_EQ(v.has_value(), n == 50) << n;
    if (v) {
      EXPECT_THAT(v->Reasons,
                  ElementsAre("50 new files have an extension ransomware uses (.locked)."));
    }
  }
}

TEST(Detector, ScrambledFilesCountAgainstTheChangedOnes) {
  // 20 readable files now scrambled: an alert only when they are at least
  // 30% of the changed files.
  for (int changed : {100, 60}) {
    Scene s;
    for (int i = 0; i < changed; ++i) s.Old(Dir(0) + "/f" + std::to_string(i) + ".doc");
    for (int i = 0; i < changed; ++i) {
      // Every file is reread, so all of them count as changed: 20 of 100 is 20% and stays silent,
      // 20 of 60 is 33% and alerts.
      s.Reread(Dir(0) + "/f" + std::to_string(i) + ".doc", i < 20 ? kLookScrambled : kLookReadable);
    }
    auto v = s.Verdict();
    EXPECT_EQ(v.has_value(), changed == 60) << changed;
    if (v) {
      EXPECT_EQ(v->Scrambled, 20);
      EXPECT_THAT(v->Reasons, ElementsAre("20 files that were readable in the last backup are now "
                                          "scrambled, as encrypted files are."));
    }
  }
  // A file that was never judged does not become "newly scrambled".
  Scene unjudged;
  for (int i = 0; i < 30; ++i) unjudged.Old(Dir(0) + "/f" + std::to_string(i), kLookNone);
  // All 30 are scrambled now, which would be enough in number and share, but their earlier look is
  // unknown and so no change can be claimed.
  for (int i = 0; i < 30; ++i) unjudged.Reread(Dir(0) + "/f" + std::to_string(i), kLookScrambled);
  EXPECT_FALSE(unjudged.Verdict());
  // Files taken over unchanged count for nothing.
  Scene kept;
  for (int i = 0; i < 30; ++i) kept.Old(Dir(0) + "/f" + std::to_string(i));
  for (int i = 0; i < 30; ++i) kept.Kept(Dir(0) + "/f" + std::to_string(i));
  EXPECT_FALSE(kept.Verdict());
}

TEST(Detector, ReplacedFilesAreScrambledCopiesUnderAnotherExtension) {
  struct Case {
    std::string name;
    std::string old_name, new_name;
    uint8_t look;
    int files;
    int64_t renamed;  // -1: no alert
  };
  for (const Case& c : std::vector<Case>{
           {"gained an extension", "report.docx", "report.docx.zzz", kLookScrambled, 10, 10},
           {"extension swapped", "report.docx", "report.xyz", kLookScrambled, 10, 10},
           {"nine are not enough", "report.docx", "report.xyz", kLookScrambled, 9, -1},
           {"readable copies do not count", "report.docx", "report.xyz", kLookReadable, 10, -1},
           {"another stem is not a copy", "report.docx", "other.xyz", kLookScrambled, 10, -1},
       }) {
    Scene s;
    // One file per folder, and the old name is not given to the run again, so it counts as
    // vanished. Neither zzz nor xyz is a known ransomware extension, which leaves replacement as
    // the ground tested.
    for (int i = 0; i < c.files; ++i) s.Old(Dir(i) + "/" + c.old_name);
    for (int i = 0; i < c.files; ++i) s.Reread(Dir(i) + "/" + c.new_name, c.look);
    auto v = s.Verdict();
    if (c.renamed < 0) {
      EXPECT_FALSE(v) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->Renamed, c.renamed) << c.name;
    EXPECT_EQ(v->Reasons.front(),
              std::to_string(c.renamed) +
                  " files were replaced by a scrambled copy with another extension.")
        << c.name;
  }
  // Scrambled new files in folders from which nothing vanished.
  Scene fresh;
  for (int i = 0; i < 12; ++i) fresh.Old(Dir(i) + "/keep.doc");
  for (int i = 0; i < 12; ++i) {
    fresh.Kept(Dir(i) + "/keep.doc");
    // Twelve would exceed the ten that suffice above, and the stems match, but keep.doc is still
    // there, so keep.xyz replaces nothing.
    fresh.Reread(Dir(i) + "/keep.xyz", kLookScrambled);
  }
  EXPECT_FALSE(fresh.Verdict());
}

TEST(Detector, NotesAndRepeatedNamesAlongsideScrambledFiles) {
  // Five scrambled files and one note: rule 2; the note is named and the
  // repeated-name sentence is left out.
  Scene s;
  for (int i = 0; i < 6; ++i) s.Old(Dir(i) + "/a.doc");
  for (int i = 0; i < 6; ++i) {
    s.Reread(Dir(i) + "/a.doc", i < 5 ? kLookScrambled : kLookReadable);
    // The stem info has 4 letters, too short for a note name, so this file can count as a repeated
    // name but not as a note.
    s.Reread(Dir(i) + "/info.txt", kLookReadable);
  }
  s.Reread(Dir(0) + "/HOW_TO_DECRYPT.txt", kLookReadable);
  auto v = s.Verdict();
  ASSERT_TRUE(v);
  EXPECT_THAT(v->Reasons,
              ElementsAre("5 files that were readable in the last backup are now scrambled, as "
                          "encrypted files are.",
                          "1 new file has a ransom note's name (HOW_TO_DECRYPT.txt)."));

  // Without the note the same new name in 6 folders (and something
  // scrambled) is the reason: rule 4 with a single scrambled file.
  Scene repeated;
  for (int i = 0; i < 6; ++i) repeated.Old(Dir(i) + "/a.doc");
  for (int i = 0; i < 6; ++i) {
    repeated.Reread(Dir(i) + "/a.doc", i == 0 ? kLookScrambled : kLookReadable);
    repeated.Reread(Dir(i) + "/info.txt", kLookReadable);
  }
  v = repeated.Verdict();
  ASSERT_TRUE(v);
  EXPECT_THAT(v->Reasons.back(), "The same new file, info.txt, appeared in 6 folders.");
  // The examples list the scrambled file and leave out the six copies of info.txt.
  EXPECT_EQ(v->Examples, std::vector<std::string>{Dir(0) + "/a.doc"});

  // Five folders of it and no note: not enough without more scrambling.
  Scene five;
  for (int i = 0; i < 5; ++i) five.Old(Dir(i) + "/a.doc");
  for (int i = 0; i < 5; ++i) {
    five.Reread(Dir(i) + "/a.doc", i == 0 ? kLookScrambled : kLookReadable);
    five.Reread(Dir(i) + "/info.txt", kLookReadable);
  }
  EXPECT_FALSE(five.Verdict());
}

TEST(Detector, ExamplesAreAtMostTwelveDistinctPaths) {
  Scene s;
  for (int i = 0; i < 20; ++i) s.Old(Dir(i) + "/report.doc");
  for (int i = 0; i < 20; ++i) {
    // Each is replaced, scrambled-named and of a known extension at once.
    s.Reread(Dir(i) + "/report.doc.locked", kLookScrambled);
  }
  // Four notes and twenty replaced files give 24 distinct paths, twice the cap, so the cap is
  // really reached.
  for (int i = 0; i < 4; ++i) s.Reread(Dir(i) + "/HOW_TO_DECRYPT.txt", kLookReadable);
  auto v = s.Verdict();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Examples.size(), 12u);
  // Notes come before other examples although these were scanned last.
  EXPECT_EQ(v->Examples.front(), Dir(0) + "/HOW_TO_DECRYPT.txt");
  std::set<std::string> distinct(v->Examples.begin(), v->Examples.end());
  EXPECT_EQ(distinct.size(), 12u);
  // The cap holds for the examples alone; the counts still cover every file.
  EXPECT_EQ(v->Renamed, 20);
  EXPECT_EQ(v->Notes, 4);
  EXPECT_EQ(v->Reasons.size(), 3u);
}

}  // namespace
}  // namespace zarkel::backup

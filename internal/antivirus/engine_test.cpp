/*
 * Checks the assessment of readings, the dispatch of action words and the small wording helpers.
 * The Assess tests build a Status by hand, with Found for the threats, and compare the finished
 * report. The dispatch tests use two engines: RecordingEngine logs operations and answers with a
 * preset error, and FullEngine adds the optional abilities on top, so results can be seen with and
 * without them.
 */
#include "internal/antivirus/engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/json.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;
using control::AVCheck;

// A fixed time keeps the reports independent of the clock.
const Time kNow = Time::Unix(1'800'000'000);

Threat Found(std::string id, int64_t at, int status, bool active = false) {
  Threat t;
  t.ID = std::move(id);
  // Built from t.ID because id has already been moved from.
  t.Name = "Sig." + t.ID;
  t.StatusID = status;
  t.Active = active;
  t.Detected = Time::Unix(at);
  return t;
}

TEST(Assess, LevelsAndReasons) {
  struct Case {
    std::string name;
    Status reading;
    std::string level;
    std::vector<std::string> reasons;
  };
  Status ok;
  ok.Available = true;
  ok.Engine = "E";
  ok.Checks = {{"a", "A", "ok", "On", ""}, {"b", "B", "info", "5 h ago", ""}};

  // The bad check stands second, but its reason must come first. w1 has no text of its own, so its
  // reason is built as "Firewall: Off."; the unknown state "strange" must add none.
  Status mixed = ok;
  mixed.Checks = {{"w1", "Firewall", "warn", "Off", ""},
                  {"b", "Gatekeeper", "bad", "Off", "Gatekeeper is off."},
                  {"w2", "Disk", "warn", "Off", "FileVault is off."},
                  {"x", "Odd", "strange", "?", "ignored"}};

  // Available stays false, which must give "attention" rather than "risk", with the error in
  // brackets.
  Status unreadable;
  unreadable.Error = "tools did not answer";

  Status threat = ok;
  threat.Threats = {Found("clam-1", 100, kDetected)};

  std::vector<Case> cases = {
      {"all ok or info", ok, "protected", {}},
      {"bad first, then warns in order",
       mixed,
       "risk",
       {"Gatekeeper is off.", "Firewall: Off.", "FileVault is off."}},
      {"unreadable",
       unreadable,
       "attention",
       {"Vrin Antivirus could not read this device's protection. (tools did not answer)"}},
      {"unreadable without a reason",
       Status{},
       "attention",
       {"Vrin Antivirus could not read this device's protection."}},
      {"one active threat", threat, "risk", {"1 threat found and not dealt with yet."}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    control::AVReport r = Assess(c.reading, kNow);
    EXPECT_EQ(r.Level, c.level);
    EXPECT_EQ(r.Reasons, c.reasons);
  }
}

TEST(Assess, CopiesTheReadingAndLeavesAnEmptyActionListOut) {
  Status s;
  s.Available = true;
  s.Engine = "ClamAV";
  s.RealTime = true;
  s.SigVersion = "27850";
  s.SigUpdated = Time::Unix(1000);
  s.QuickScan = Time::Unix(2000);
  // The one-hour offset lets the test compare Checked with the UTC form of the time passed in.
  Time local = Time::Unix(1'800'000'000, 0, 3600);
  control::AVReport r = Assess(s, local);
  EXPECT_EQ(r.Engine, "ClamAV");
  EXPECT_TRUE(r.RealTime);
  EXPECT_EQ(r.SigVersion, "27850");
  EXPECT_EQ(r.Checked, local.UTC());
  EXPECT_EQ(r.Running, "");
  std::string json = base::json::Encode(r);
  // An empty action list and a full scan that never ran must be missing from the JSON, not written
  // as empty values.
  EXPECT_EQ(json.find("\"can\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"full_scan\""), std::string::npos) << json;

  s.Can = {"update", "quick"};
  EXPECT_EQ(Assess(s, kNow).Can, s.Can);
}

TEST(Assess, ThreatConversion) {
  Status s;
  s.Available = true;
  // Twelve threats at times 100 to 111: all count as active, but the report lists the newest ten,
  // from id11 down to id2.
  for (int i = 0; i < 12; ++i) s.Threats.push_back(Found("id" + std::to_string(i), 100 + i, 1));
  control::AVReport r = Assess(s, kNow);
  EXPECT_EQ(r.Active, 12);
  ASSERT_EQ(r.Threats.size(), 10u);
  EXPECT_EQ(r.Threats[0].ID, "id11@111");
  EXPECT_EQ(r.Threats[9].ID, "id2@102");

  // Times 200, 100, 60 and 50 set the report's order, so the second "same" becomes row 0. Both
  // "same" rows are listed, yet they count once in Active.
  s.Threats = {Found("same", 100, kDetected), Found("same", 200, kRemovalFailed),
               Found("unknown-active", 50, 0, true), Found("removed-flag", 60, kRemoved, true)};
  // The empty resource is skipped; the next one loses its prefix and then its outer spaces.
  s.Threats[0].Resources = {"", "file:_ /tmp/a b "};
  s.Threats[1].Resources = {"no separator here "};
  // A separator at the very start has no kind before it, so it must stay.
  s.Threats[2].Resources = {":_/starts/with/separator"};
  // Without a name the report falls back to "Threat " and the ID.
  s.Threats[2].Name = "";
  s.Threats[3].Severity = 4;
  r = Assess(s, kNow);
  EXPECT_EQ(r.Active, 2);  // "same" once, plus the unknown status with its flag
  ASSERT_EQ(r.Threats.size(), 4u);
  EXPECT_EQ(r.Threats[0].File, "no separator here");
  EXPECT_EQ(r.Threats[0].Status, "Removal failed");
  EXPECT_EQ(r.Threats[1].File, "/tmp/a b");
  EXPECT_EQ(r.Threats[2].Status, "Removed");
  EXPECT_EQ(r.Threats[2].Severity, "High");
  EXPECT_FALSE(r.Threats[2].Active);
  EXPECT_EQ(r.Threats[3].Name, "Threat unknown-active");
  EXPECT_EQ(r.Threats[3].Status, "Unknown");
  EXPECT_EQ(r.Threats[3].Severity, "Unknown");
  EXPECT_EQ(r.Threats[3].File, ":_/starts/with/separator");
  EXPECT_TRUE(r.Threats[3].Active);
}

TEST(Assess, EqualTimesKeepTheirOrder) {
  Status s;
  // c is newest and moves to the front; a and b share a time and must keep their input order.
  s.Threats = {Found("a", 100, 4), Found("b", 100, 4), Found("c", 300, 4)};
  control::AVReport r = Assess(s, kNow);
  ASSERT_EQ(r.Threats.size(), 3u);
  EXPECT_EQ(r.Threats[1].ID, "a@100");
  EXPECT_EQ(r.Threats[2].ID, "b@100");
}

TEST(StatusTest, Readings) {
  Status s;
  s.Available = true;
  EXPECT_TRUE(s.Primary());
  s.Mode = "Passive Mode";
  EXPECT_TRUE(s.Passive());
  EXPECT_FALSE(s.Primary());
  s.Mode = "Normal";
  // Enabled Defender is passed over and Other AV is disabled, which leaves Third AV.
  s.Others = {{"Microsoft Defender Antivirus", true, true},
              {"Other AV", false, true},
              {"Third AV", true, false}};
  EXPECT_EQ(s.Other(), "Third AV");
  EXPECT_FALSE(s.Primary());
  s.Antivirus = true;
  EXPECT_TRUE(s.Primary());

  s.QuickScan = Time::Unix(200);
  s.FullScan = Time::Unix(100);
  EXPECT_EQ(s.LastScan(), Time::Unix(200));
  s.FullScan = Time::Unix(300);
  EXPECT_EQ(s.LastScan(), Time::Unix(300));
}

// An engine that records what it was asked to do.
class RecordingEngine : public Engine {
 public:
  base::Error EnableRealTime(const base::Context&) override { return note("realtime"); }
  base::Error RemoveThreats(const base::Context&) override { return note("remove"); }
  base::Error Scan(const base::Context&, std::string_view kind, const std::string& path) override {
    return note(std::string(kind) + ":" + path);
  }
  // The member Status hides the type of the same name, hence the qualified return type. This call
  // is not logged.
  base::Result<antivirus::Status> Status(const base::Context&) override {
    return antivirus::Status{};
  }
  base::Error Update(const base::Context&) override { return note("update"); }

  // Logs first, then returns result, which holds no error until a test sets one.
  base::Error note(std::string what) {
    calls.push_back(std::move(what));
    return result;
  }
  std::vector<std::string> calls;
  base::Error result;
};

class FullEngine : public RecordingEngine,
                   public Capable,
                   public Doer,
                   public Named,
                   public HasScanner {
 public:
  // Run does not consult this list, which is why "firewall" still reaches Do in the dispatch test.
  std::vector<std::string> Can() override { return {"update", "install"}; }
  base::Error Do(const base::Context&, std::string_view action) override {
    return note("do:" + std::string(action));
  }
  std::string Name() override { return "Full"; }
  std::string ScannerName() override { return "ClamAV"; }
};

TEST(RunTest, DispatchesEachWord) {
  FullEngine e;
  base::Context ctx;
  for (std::string word :
       {"quick", "full", "remove", "update", "realtime", "install", "firewall"}) {
    // Qualified because testing::Test has a member called Run, which would be found first.
    EXPECT_FALSE(antivirus::Run(ctx, e, word, "/ignored"));
  }
  EXPECT_FALSE(antivirus::Run(ctx, e, "folder", " /data "));
  EXPECT_EQ(e.calls,
            (std::vector<std::string>{"quick:/ignored", "full:/ignored", "remove", "update",
                                      "realtime", "do:install", "do:firewall", "folder: /data "}));

  // A blank path is refused before the engine is called, so the log stays at the eight calls
  // above.
  base::Error err = antivirus::Run(ctx, e, "folder", " \t ");
  EXPECT_EQ(err.Message(), "choose a folder to scan");
  EXPECT_EQ(e.calls.size(), 8u);

  e.result = base::NewError("boom");
  // The engine's own error must come back, not a new one.
  EXPECT_TRUE(base::Is(antivirus::Run(ctx, e, "update", ""), e.result));

  // This engine is not a Doer, so the word ends in the error, and quoting makes its line break
  // visible.
  RecordingEngine plain;
  EXPECT_EQ(antivirus::Run(ctx, plain, "install\n", "").Message(),
            "unknown antivirus action \"install\\n\"");
  EXPECT_TRUE(plain.calls.empty());
}

TEST(RunTest, Abilities) {
  FullEngine full;
  RecordingEngine plain;
  EXPECT_TRUE(Can(&full, "install"));
  EXPECT_FALSE(Can(&full, "instal"));
  // Update exists on this engine, but without Capable nothing counts as offered.
  EXPECT_FALSE(Can(&plain, "update"));
  EXPECT_FALSE(Can(nullptr, "update"));
  EXPECT_EQ(NameOf(&full), "Full");
  EXPECT_EQ(ScannerName(&full), "ClamAV");
  EXPECT_EQ(NameOf(&plain), "");
  EXPECT_EQ(ScannerName(nullptr), "");
}

TEST(Words, LabelsAndLimits) {
  EXPECT_EQ(ActionName("install"), "Installing the virus scanner");
  EXPECT_EQ(ActionName("realtime"), "Switching on real-time protection");
  EXPECT_EQ(ActionName("other"), "other");
  EXPECT_EQ(Timeout("full"), Duration(24h));
  EXPECT_EQ(Timeout("remove"), Duration(30min));
  EXPECT_EQ(Timeout("other"), Duration(2min));
}

TEST(Words, PluralAndDays) {
  EXPECT_EQ(Plural(1, "threat"), "1 threat");
  EXPECT_EQ(Plural(0, "day"), "0 days");
  EXPECT_EQ(Days(23h), "less than a day");
  // 47 hours hold one full day; the remaining 23 are dropped.
  EXPECT_EQ(Days(47h), "1 day");
  EXPECT_EQ(Days(72h), "3 days");
  EXPECT_EQ(Days(-5h), "less than a day");
}

}  // namespace
}  // namespace zarkel::antivirus

/*
 * Checks the parsers against sample tool output and MacStatus against facts built by hand, without
 * running a tool. The MacParse tests pass text straight to a parser, including error messages and
 * malformed entries that must give unknown or empty results. The MacStatusTest tests begin with
 * Healthy(), change some fields where needed, pass the facts to MacStatus with a fixed time and
 * compare the resulting checks, often flattened by Keys. Exact wording is compared, so changing a
 * message in MacStatus means changing it here too.
 */
#include "internal/antivirus/mac_read.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

// Ages in the MacStatus tests are offsets from this instant, which is also passed as now, so the
// results do not depend on the clock.
const Time kNow = Time::Unix(1'800'000'000);  // 2027-01-15T08:00:00Z

TEST(MacParse, XProtectVersion) {
  XProtectVersion v = ParseXProtectVersion("Version: 5287\nInstalled: 2026-12-01 10:20:30 +0100\n");
  // A tool that prints both on one line, too.
  EXPECT_EQ(v.version, "5287");
  // 10:20:30 at +0100 is 09:20:30 UTC, the Unix second 1796116830; the 3600 is the zone's offset
  // in seconds.
  EXPECT_EQ(v.installed, Time::Unix(1796116830, 0, 3600));
  v = ParseXProtectVersion("Version: 5288 Installed: sometime\n");
  EXPECT_EQ(v.version, "5288");
  EXPECT_TRUE(v.installed.IsZero());
  EXPECT_EQ(ParseXProtectVersion("xprotect: command not found").version, "");
}

TEST(MacParse, Switches) {
  struct Case {
    std::string name;
    Switch got, want;
  };
  std::vector<Case> cases = {
      {"scans on", ParseXProtectStatus("Launch\nBackground scans: Enabled\n"), Switch::kOn},
      {"scans off", ParseXProtectStatus("BACKGROUND SCANS are disabled"), Switch::kOff},
      {"scans unknown", ParseXProtectStatus("error: not permitted"), Switch::kUnknown},
      {"gatekeeper on", ParseGatekeeper("assessments enabled\n"), Switch::kOn},
      {"gatekeeper off", ParseGatekeeper("Assessments Disabled"), Switch::kOff},
      {"gatekeeper unknown", ParseGatekeeper(""), Switch::kUnknown},
      {"filevault on", ParseFileVault("FileVault is On."), Switch::kOn},
      {"filevault busy", ParseFileVault("Encryption in progress: 40%"), Switch::kOn},
      {"filevault off", ParseFileVault("FileVault is Off."), Switch::kOff},
      {"filevault unknown", ParseFileVault("fdesetup: not root"), Switch::kUnknown},
      {"firewall 1", ParseFirewall("Firewall is enabled. (State = 1)"), Switch::kOn},
      {"firewall 2", ParseFirewall("(State = 2)"), Switch::kOn},
      {"firewall 0", ParseFirewall("Firewall is enabled?? (State = 0)"), Switch::kOff},
      {"firewall words on", ParseFirewall("Firewall is enabled."), Switch::kOn},
      {"firewall words off", ParseFirewall("Firewall is disabled."), Switch::kOff},
      {"firewall unknown", ParseFirewall("???"), Switch::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MacParse, SIPAndCheck) {
  EXPECT_EQ(ParseSIP("System Integrity Protection status: enabled."), "on");
  EXPECT_EQ(ParseSIP("System Integrity Protection status: disabled."), "off");
  EXPECT_EQ(ParseSIP("System Integrity Protection status: unknown (Custom Configuration)."),
            "custom");
  EXPECT_EQ(ParseSIP("System Integrity Protection status: enabled (Custom Configuration)."),
            "custom");
  // The status stands on the second line and the parser reads the first, so the result is
  // undetermined rather than on.
  EXPECT_EQ(ParseSIP("csrutil: failed\nSystem Integrity Protection status: enabled."), "");

  EXPECT_EQ(ParseXProtectCheck("Latest available version: 5290"), "5290");
  // 12 follows a letter, 5290 follows x and 5291 runs into b, which leaves 777 as the first number
  // standing alone.
  EXPECT_EQ(ParseXProtectCheck("v12 x5290 5291b 777"), "777");
  EXPECT_EQ(ParseXProtectCheck("no update"), "");
}

TEST(MacParse, NewerVersion) {
  EXPECT_TRUE(NewerVersion("5288", "5287"));
  EXPECT_FALSE(NewerVersion("5286", "5287"));
  EXPECT_FALSE(NewerVersion("5287", "5287"));
  EXPECT_FALSE(NewerVersion("5287a", "5287a"));
  EXPECT_TRUE(NewerVersion("b", "a"));
  EXPECT_FALSE(NewerVersion("10a", "9a"));  // byte by byte
}

// Sample preferences with several irregularities: a space inside the false element, an escaped
// ampersand in a product key, a first-offer date that cannot be parsed and an update without a
// display name. That last entry is dropped, so three listed updates come out as two.
const char kPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>ConfigDataInstall</key>
	<true/>
	<key>CriticalUpdateInstall</key>
	<false />
	<key>FirstOfferDateDictionary</key>
	<dict>
		<key>MSU_A&amp;B</key>
		<date>2026-12-26T08:00:00Z</date>
		<key>MSU_BAD</key>
		<date>not a date</date>
	</dict>
	<key>LastSuccessfulDate</key>
	<date>2027-01-14T08:00:00Z</date>
	<key>RecommendedUpdates</key>
	<array>
		<dict>
			<key>Display Name</key>
			<string>macOS &quot;Next&quot; 15.3</string>
			<key>Product Key</key>
			<string>MSU_A&amp;B</string>
		</dict>
		<dict>
			<key>Product Key</key>
			<string>NO_NAME</string>
		</dict>
		<dict>
			<key>Display Name</key>
			<string>Safari 19</string>
			<key>Product Key</key>
			<string>MSU_BAD</string>
		</dict>
	</array>
</dict>
</plist>
)";

TEST(MacParse, SoftwareUpdatePreferences) {
  SoftwareUpdatePrefs p = ParseSoftwareUpdate(kPlist);
  EXPECT_EQ(p.config_data, Switch::kOn);
  EXPECT_EQ(p.critical, Switch::kOff);
  EXPECT_EQ(p.last_check, *base::ParseRFC3339("2027-01-14T08:00:00Z"));
  ASSERT_EQ(p.updates.size(), 2u);
  EXPECT_EQ(p.updates[0], (MacUpdate{"macOS \"Next\" 15.3", "MSU_A&B",
                                     *base::ParseRFC3339("2026-12-26T08:00:00Z")}));
  EXPECT_EQ(p.updates[1].Name, "Safari 19");
  EXPECT_TRUE(p.updates[1].Offered.IsZero());

  SoftwareUpdatePrefs none = ParseSoftwareUpdate("plutil: file not found");
  EXPECT_EQ(none.config_data, Switch::kUnknown);
  EXPECT_TRUE(none.updates.empty());
  EXPECT_EQ(Section("<key>K</key></x><x>in</x>", "K", "x"), "");
  EXPECT_EQ(Section("<key>K</key><x>in</x>", "K", "x"), "in");
  EXPECT_EQ(Unxml("&lt;a&gt; &amp;amp; &apos;&quot;"), "<a> &amp; '\"");
}

// Builds one log record. Its eventMessage is a JSON object stored as a string, so the quotes of
// the inner object need a backslash. Nothing else is escaped, so the arguments must not contain
// quotes, backslashes or control characters.
std::string LogLine(std::string ts, std::string status, std::string image, std::string path = "") {
  std::string event = R"({"status_message":")" + status + R"(","path":")" + path + R"("})";
  std::string escaped;
  for (char c : event) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"timestamp":")" + ts + R"(","eventMessage":")" + escaped +
         R"(","processImagePath":")" + image + "\"}\n";
}

// The 13 January record has an empty event message and the 9 January one an empty status, so
// neither counts and the latest scan is that of 12 January. The 10 January record is a usable scan
// without a threat. That leaves two threats, the newer one first.
TEST(MacParse, ScanLog) {
  std::string out =
      "Filtering the log data using ...\n" +
      LogLine("2027-01-10 10:00:00.123456+0100", "NoThreatsFound", "/x/XProtectRemediatorPirrit") +
      LogLine("2027-01-11 10:00:00.000000+0000", "ThreatDetected", "/x/XProtectRemediatorAdload",
              "/Users/a/evil.app") +
      LogLine("2027-01-12 10:00:00.000000+0000", "threat remediated", "/usr/libexec/Bundlore") +
      LogLine("bad time", "ThreatDetected", "/x/Y") + "{not json\n" +
      R"({"timestamp":"2027-01-13 10:00:00.000000+0000","eventMessage":"","processImagePath":"/z"})" +
      "\n" + LogLine("2027-01-09 10:00:00.000000+0000", "", "/x/XProtectRemediatorZ");
  ScanLog log = ParseScanLog(out);
  EXPECT_EQ(log.last, *base::ParseRFC3339("2027-01-12T10:00:00Z"));
  ASSERT_EQ(log.threats.size(), 2u);
  // This image path lacks the XProtectRemediator marker, so the name comes from its last
  // component, lower-cased for the ID.
  EXPECT_EQ(log.threats[0].ID, "xprotect-bundlore");
  EXPECT_EQ(log.threats[0].StatusID, kRemoved);
  EXPECT_FALSE(log.threats[0].Active);
  EXPECT_TRUE(log.threats[0].Resources.empty());
  EXPECT_EQ(log.threats[1].Name, "Adload");
  EXPECT_EQ(log.threats[1].StatusID, kDetected);
  EXPECT_TRUE(log.threats[1].Active);
  EXPECT_EQ(log.threats[1].Resources, std::vector<std::string>{"file:_/Users/a/evil.app"});
  EXPECT_TRUE(ParseScanLog("log: cannot read\n").threats.empty());
}

// Facts of a healthy Mac without the scanner.
MacFacts Healthy() {
  MacFacts f;
  f.xprotect = {"5287", kNow.Add(-48h)};
  f.bg_scans = Switch::kOn;
  f.gatekeeper = Switch::kOn;
  f.sip = "on";
  f.filevault = Switch::kOn;
  f.firewall = Switch::kOn;
  // last_check stays zero; the expected "Up to date" shows that an unknown check time is not
  // reported as an overdue check.
  f.updates.config_data = Switch::kOn;
  f.updates.critical = Switch::kOn;
  f.last_bg_scan = kNow.Add(-5h);
  return f;
}

// Flattens a check to key=state:value, such as "bgscan=info:5 h ago". Notes are left out here and
// are compared in the Checks test instead.
std::vector<std::string> Keys(const Status& s) {
  std::vector<std::string> keys;
  for (const auto& c : s.Checks) keys.push_back(c.Key + "=" + c.State + ":" + c.Value);
  return keys;
}

TEST(MacStatusTest, HealthyMac) {
  Status s = MacStatus(Healthy(), kNow);
  EXPECT_EQ(s.Engine, "macOS built-in protection");
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.RealTime);
  EXPECT_TRUE(s.Primary());
  EXPECT_EQ(s.SigVersion, "5287");
  EXPECT_FALSE(s.UpdateDue);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{
                         "xprotect=ok:Current", "scans=ok:On", "bgscan=info:5 h ago",
                         "gatekeeper=ok:On", "sip=ok:On", "filevault=ok:On", "firewall=ok:On",
                         "updates=ok:Up to date", "scanner=info:Not installed"}));
  EXPECT_EQ(Assess(s, kNow).Level, "protected");
}

// A case takes fresh healthy facts, applies its change and looks up one check by key, so the cases
// do not affect one another.
TEST(MacStatusTest, Checks) {
  struct Case {
    std::string name;
    std::function<void(MacFacts&)> change;
    std::string key, state, value, note;
  };
  std::vector<Case> cases = {
      {"xprotect unknown", [](MacFacts& f) { f.xprotect = {}; }, "xprotect", "warn", "Unknown",
       "Vrin Antivirus could not read this Mac's malware definitions (XProtect)."},
      {"xprotect waiting", [](MacFacts& f) { f.offered = "5288"; }, "xprotect", "warn",
       "Update waiting", "Newer malware definitions (5288) are waiting; this Mac has 5287."},
      {"xprotect offered older", [](MacFacts& f) { f.offered = "5286"; }, "xprotect", "ok",
       "Current", ""},
      {"scans unknown", [](MacFacts& f) { f.bg_scans = Switch::kUnknown; }, "scans", "info",
       "Unknown", ""},
      {"scans off", [](MacFacts& f) { f.bg_scans = Switch::kOff; }, "scans", "bad", "Off",
       "macOS's background malware scans are switched off."},
      {"scans stale", [](MacFacts& f) { f.last_bg_scan = kNow.Add(-9 * 24h); }, "scans", "warn",
       "On",
       "macOS has not run a background malware scan for 9 days. They run while the Mac is on and "
       "idle."},
      {"gatekeeper off", [](MacFacts& f) { f.gatekeeper = Switch::kOff; }, "gatekeeper", "bad",
       "Off",
       "Gatekeeper is off, so apps that Apple has not checked can run. Switch it back on in "
       "System Settings, Privacy & Security."},
      {"sip custom", [](MacFacts& f) { f.sip = "custom"; }, "sip", "warn", "Partly off",
       "System Integrity Protection is partly off. Switch it fully on from Recovery: restart "
       "holding the power button, open Terminal and run csrutil enable."},
      {"sip off", [](MacFacts& f) { f.sip = "off"; }, "sip", "bad", "Off",
       "System Integrity Protection is off, so malware could change macOS itself. Switch it on "
       "from Recovery: restart holding the power button, open Terminal and run csrutil enable."},
      {"filevault off", [](MacFacts& f) { f.filevault = Switch::kOff; }, "filevault", "warn", "Off",
       "FileVault is off, so the files on this Mac can be read if it is lost or stolen. Switch it "
       "on in System Settings, Privacy & Security."},
      {"firewall off", [](MacFacts& f) { f.firewall = Switch::kOff; }, "firewall", "warn", "Off",
       "The firewall is off. Vrin Antivirus can switch it on."},
      {"security data off whatever the updates",
       [](MacFacts& f) {
         // An update that has waited 40 days is present as well, but the switched-off setting has
         // to determine the result.
         f.updates.config_data = Switch::kOff;
         f.updates.updates = {{"Old", "K", kNow.Add(-40 * 24h)}};
       },
       "updates", "bad", "Automatic: off",
       "Automatic security updates are off, so malware definitions stop arriving. Switch on "
       "\"Install Security Responses and system files\" in System Settings, General, Software "
       "Update."},
      {"critical off", [](MacFacts& f) { f.updates.critical = Switch::kOff; }, "updates", "warn",
       "Automatic: off",
       "Security responses do not install by themselves. Switch on \"Install Security Responses "
       "and system files\" in System Settings, General, Software Update."},
      {"update waiting 20 days",
       [](MacFacts& f) {
         // The update that has waited longest comes second, so the note must pick by age, 20 days
         // against 3, while the value counts both.
         f.updates.updates = {{"Newer", "N", kNow.Add(-3 * 24h)},
                              {"macOS 15.3", "O", kNow.Add(-20 * 24h)}};
       },
       "updates", "warn", "2 waiting", "macOS 15.3 has been waiting to be installed for 20 days."},
      {"not checked", [](MacFacts& f) { f.updates.last_check = kNow.Add(-22 * 24h); }, "updates",
       "warn", "Not checked", "This Mac has not looked for software updates for 22 days."},
      {"updates waiting briefly",
       [](MacFacts& f) {
         // Offered is zero, so no waiting time is known: the update is counted but raises no
         // warning.
         f.updates.updates = {{"X", "", {}}};
       },
       "updates", "ok", "1 waiting", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MacFacts f = Healthy();
    c.change(f);
    Status s = MacStatus(f, kNow);
    const control::AVCheck* found = nullptr;
    for (const auto& check : s.Checks) {
      if (check.Key == c.key) found = &check;
    }
    // Has to be an ASSERT, since the lines below dereference found. A failure ends the whole test
    // and leaves the later cases unrun.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->State, c.state);
    EXPECT_EQ(found->Value, c.value);
    EXPECT_EQ(found->Note, c.note);
  }
}

// Unknown Gatekeeper, SIP, FileVault and firewall readings make their checks disappear instead of
// warning, as does a missing background scan time. An unknown background scan switch differs: the
// Checks test expects that check to stay, as info.
TEST(MacStatusTest, UndeterminedReadingsLeaveChecksOut) {
  MacFacts f = Healthy();
  f.gatekeeper = Switch::kUnknown;
  f.sip = "";
  f.filevault = Switch::kUnknown;
  f.firewall = Switch::kUnknown;
  f.last_bg_scan = {};
  f.offered = "5288";
  Status s = MacStatus(f, kNow);
  EXPECT_EQ(Keys(s),
            (std::vector<std::string>{"xprotect=warn:Update waiting", "scans=ok:On",
                                      "updates=ok:Up to date", "scanner=info:Not installed"}));
  EXPECT_TRUE(s.UpdateDue);
  EXPECT_TRUE(s.RealTime);
  // Real-time protection is withdrawn when Gatekeeper is known to be off, not when its state is
  // unknown.
  f.gatekeeper = Switch::kOff;
  EXPECT_FALSE(MacStatus(f, kNow).RealTime);
}

TEST(MacStatusTest, ScannerChecksAndThreats) {
  MacFacts f = Healthy();
  f.scanner = true;
  // Definitions 36 hours old sit between two limits: the check still calls them Current, while
  // UpdateDue is already set.
  f.clam = {"1.4.6", "27850", kNow.Add(-36h)};
  f.quick = kNow.Add(-3h);
  Threat x;
  x.ID = "xprotect-adload";
  x.Detected = kNow.Add(-1h);
  Threat c;
  c.ID = "clam-1";
  c.Detected = kNow.Add(-2h);
  Threat old = c;
  old.Detected = kNow.Add(-10h);
  // Given oldest first. Together with clam_found the expected order is 1, 2 and 10 hours old, so
  // the merged list has to be sorted by detection time. The entries old and c share an ID and must
  // both survive.
  f.xprotect_found = {old, x};
  f.clam_found = {c};
  Status s = MacStatus(f, kNow);
  std::vector<std::string> keys = Keys(s);
  // The three scanner checks are taken from the end, which relies on their being last in the list.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"scanner=ok:ClamAV 1.4.6", "definitions=ok:Current",
                                      "scanned=info:3 h ago"}));
  EXPECT_TRUE(s.UpdateDue);  // definitions over a day old
  ASSERT_EQ(s.Threats.size(), 3u);
  EXPECT_EQ(s.Threats[0].ID, "xprotect-adload");
  EXPECT_EQ(s.Threats[1].ID, "clam-1");
  EXPECT_EQ(s.Threats[2].Detected, old.Detected);
}

}  // namespace
}  // namespace zarkel::antivirus

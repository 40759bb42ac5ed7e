/*
 * Checks the exact text that the printing functions return for status, antivirus and other records
 * filled in by hand, plus the paths avFolder makes. The fixture supplies fixed times and a running
 * service to start from; a test changes its own copy step by step, so a later check within a test
 * depends on the assignments above it. Expected texts are written out in full in most places,
 * which means a changed space or word in the output has to be changed here too. One test works the
 * other way round: it fills the records with control characters and searches the results for any
 * left over.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cmd/zarkel/cli.h"
#include "cmd/zarkel/zone_test.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarkel::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The times below read as CET.
class OutputTest : public CETTest {
 protected:
  // 2025-03-07 14:05 CET.
  const base::Time since_ = base::Time::Unix(1741352700);
  // Passed as the current time instead of reading the clock, so that handshake ages come out the
  // same on each run.
  const base::Time now_ = since_.Add(std::chrono::hours(2));

  // Has no relay, public address, endpoints, update or peers; a test adds what it needs. The
  // quotes in the network name show that base::Quote escapes them in the output.
  client::Status connected() const {
    client::Status st;
    st.Version = "1.2.23";
    st.State = "connected";
    st.Running = true;
    st.Since = since_;
    st.Interface = "utun3";
    st.Node.Name = "mac";
    st.Node.IP = "100.64.0.2";
    st.Network.Name = "home \"lab\"";
    st.Network.CIDR = "100.64.0.0/10";
    return st;
  }

 private:
};

TEST_F(OutputTest, WholeStatusOfARunningService) {
  client::Status st = connected();
  st.RelayAddr = "127.0.0.1:3479";
  st.RelayConnected = true;
  st.PublicAddr = "198.51.100.4:41641";
  st.Endpoints = {"198.51.100.4:41641", "192.168.1.2:41641"};
  st.LastError = "sync: server said no";
  st.InternetIP = "203.0.113.7";
  st.Update.Available = true;
  st.Update.Latest = "1.3.0";
  // With Supported set the update line names the install command; QuietServiceWithoutPeers leaves
  // it unset and expects the download page.
  st.Update.Supported = true;
  client::PeerStatus pc;
  pc.Name = "pc";
  pc.IP = "100.64.0.3";
  pc.OS = "linux";
  pc.Connected = true;  // marked offline by the server, but the tunnel is up
  pc.Path = "direct 192.168.1.5:41641";
  // 65.7 s before now_: the fraction is cut, not rounded, and 65 s prints as "1m5s ago".
  pc.LastHandshake = now_.Add(-milliseconds(65'700));
  // 1536 / 1024 = 1.5, printed as "1.5 KB".
  pc.RxBytes = 1536;
  // One byte short of 1024 * 1024: the value is still counted in KB and 1023.999 rounds up to
  // "1024.0 KB", not "1.0 MB".
  pc.TxBytes = 1'048'575;
  client::PeerStatus phone;
  phone.Name = "phone-of-anna";
  phone.IP = "100.64.0.4";
  phone.OS = "ios";
  phone.Online = true;
  phone.Path = "relay";
  phone.LastHandshake = now_.Add(-seconds(3603));
  phone.TxBytes = 512;
  // Neither Connected nor Online, with no path and no handshake: the row reads "offline", has a
  // blank PATH cell and "-" for the handshake.
  client::PeerStatus nas;
  nas.Name = "nas";
  nas.IP = "100.64.0.10";
  nas.OS = "linux";
  st.Peers = {pc, phone, nas};

  // Each column but the last is as wide as its widest cell plus two spaces: "phone-of-anna" has 13
  // characters, so ADDRESS starts after 15.
  EXPECT_EQ(
      statusText(st, now_, "backup: last run 2h ago"),
      "VELDOR Vrin 1.2.23 \u2014 connected \u2014 mac (100.64.0.2) on network \"home \\\"lab\\\"\" "
      "[100.64.0.0/10]\n"
      "relay: 127.0.0.1:3479 (connected)  public: 198.51.100.4:41641  endpoints: "
      "198.51.100.4:41641 192.168.1.2:41641  interface: utun3  up since: 07 Mar 25 14:05 CET\n"
      "last error: sync: server said no\n"
      "internet address: 203.0.113.7\n"
      "update: version 1.3.0 is available; run: zarkel update install\n"
      "backup: last run 2h ago\n"
      "\n"
      "DEVICE         ADDRESS      OS     STATE      PATH                      LAST HANDSHAKE  RX  "
      "    TX\n"
      "pc             100.64.0.3   linux  connected  direct 192.168.1.5:41641  1m5s ago        1.5 "
      "KB  1024.0 KB\n"
      "phone-of-anna  100.64.0.4   ios    online     relay                     1h0m3s ago      0 B "
      "    512 B\n"
      "nas            100.64.0.10  linux  offline                              -               0 B "
      "    0 B\n");
}

TEST_F(OutputTest, QuietServiceWithoutPeers) {
  client::Status st = connected();
  st.State = "connecting";
  // Only spaces count as no address, so "-" is expected, just as for the empty endpoint list.
  st.PublicAddr = "   ";
  EXPECT_EQ(statusText(st, now_, ""),
            "VELDOR Vrin 1.2.23 \u2014 connecting \u2014 mac (100.64.0.2) on network "
            "\"home \\\"lab\\\"\" [100.64.0.0/10]\n"
            "public: -  endpoints: -  interface: utun3  up since: 07 Mar 25 14:05 CET\n"
            "\n"
            "DEVICE  ADDRESS  OS  STATE  PATH  LAST HANDSHAKE  RX  TX\n"
            "(no other devices on this network yet)\n");

  // The interface and start time are still set, but a service that is not running gets no line for
  // them at all.
  st.Running = false;
  std::string text = statusText(st, now_, "");
  EXPECT_EQ(text.find("public:"), std::string::npos);
  EXPECT_EQ(text.find("relay:"), std::string::npos);
  // A service that cannot install updates is not sent to the install command.
  st.Update.Available = true;
  st.Update.Latest = "1.3.0";
  // The newline at the front of the searched text proves that the update notice starts a line of
  // its own.
  EXPECT_NE(statusText(st, now_, "")
                .find("\nupdate: version 1.3.0 is available; install it from the download page\n"),
            std::string::npos);
}

TEST_F(OutputTest, NeedsLogin) {
  client::Status st;
  st.Version = "1.2.23";
  st.State = "needs_login";
  std::string first =
      "VELDOR Vrin 1.2.23 \u2014 not logged in. Run: zarkel login --server URL --email EMAIL\n";
  // With no Vrin ID in the record the output is this one line, without a device table.
  EXPECT_EQ(statusText(st, now_, ""), first);
  st.Node.VrinID = "123 456 789";  // the status record groups it
  EXPECT_EQ(statusText(st, now_, ""),
            first +
                "Vrin ID: 123456789 (someone helping you types it with the PIN; see 'zarkel "
                "remote')\n");
  // The ID is still set here, yet the short summary leaves it out.
  EXPECT_EQ(summaryText(st), "Not logged in. Run: zarkel login --server URL --email EMAIL\n");
}

TEST_F(OutputTest, Summary) {
  client::Status st = connected();
  EXPECT_EQ(summaryText(st), "Connected: mac (100.64.0.2) on network \"home \\\"lab\\\"\"\n");
  // The state word is stored in lower case; the summary raises its first letter, and the error
  // gets a second line.
  st.State = "disconnected";
  st.LastError = "create tun: no permission";
  EXPECT_EQ(summaryText(st),
            "Disconnected: mac (100.64.0.2) on network \"home \\\"lab\\\"\"\n"
            "last error: create tun: no permission\n");
}

// Texts from a peer, the control server or the service reach the terminal
// without a control character that could start an escape sequence, move
// the cursor or break the table.
TEST_F(OutputTest, HostileTextsArePrinted) {
  // The C1 entry is split into several literals because a hex escape takes in every hex digit
  // after it: "\x9b31m" would be read as one oversized escape.
  const std::string hostile[] = {
      "\x1b[2J\x1b[H",               // clear the screen
      "\x1b]0;pwned\x07",            // window title, ended by BEL
      "\x1b]8;;http://x\x1b\\link",  // hyperlink, ended by ST
      "\xc2\x9b"
      "31m\xc2\x9d"
      "0;t",                // C1 CSI and OSC
      "a\rb\bc\td\ne\x7f",  // carriage return, backspace, tab, newline, DEL
  };
  // Written apart from printable, so a mistake there is not repeated here. Newline is allowed,
  // since the texts contain their own line breaks.
  auto controlFree = [](const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
      // The mask keeps the top three bits, so it matches 0x80 to 0x9F: 0x9b & 0xe0 is 0x80. The
      // "·" of the antivirus text is 0xC2 0xB7, gives 0xa0 and passes.
      if (c == 0xc2 && i + 1 < text.size() &&
          (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
        return false;
      }
    }
    return true;
  };
  for (const std::string& h : hostile) {
    client::Status st = connected();
    // A hostile state is not "needs_login", so this record takes the long path through statusText
    // and summaryText; the login record below covers the early return.
    st.Version = st.State = st.Node.Name = st.Node.IP = st.Network.CIDR = h;
    st.RelayAddr = st.PublicAddr = st.Interface = st.LastError = st.InternetIP = h;
    st.Endpoints = {h};
    st.Update.Available = true;
    st.Update.Latest = h;
    client::PeerStatus p;
    p.Name = p.IP = p.OS = p.Path = h;
    st.Peers = {p};
    // Three records, because an available update, a failed check and a running download fill
    // different fields.
    client::UpdateStatus u{.Current = h, .Latest = h, .Available = true, .Error = h};
    client::UpdateStatus failed{.Current = h, .Error = h};
    client::UpdateStatus loading{.Latest = h, .Downloading = true, .Note = h};
    client::AVView av;
    av.Supported = true;
    av.Report.emplace();
    control::AVReport& r = *av.Report;
    r.Level = r.Engine = r.SigVersion = h;
    r.Reasons = {h};
    r.Threats = {{h, h, h, h, since_, h, true}};
    av.Running = client::AVAction{h, h, "", h, since_};
    av.Last = client::AVAction{h, h, "", h, since_, since_, h};
    // Supported but without a report, so the error text is printed by a different branch than the
    // full view above.
    client::AVView unread{.Supported = true, .Error = h};
    client::Status login;
    login.State = "needs_login";
    login.Version = login.Node.VrinID = h;
    client::Status remote = st;
    remote.Node.VrinID = remote.Remote.PIN = h;
    remote.Remote.Enabled = true;
    const std::string texts[] = {
        statusText(st, now_, ""),
        summaryText(st),
        statusText(login, now_, ""),
        updateText(u, now_),
        updateText(failed, now_),
        updateText(loading, now_),
        avText(av),
        avText(unread),
        remoteText(remote),
    };
    for (const auto& text : texts) {
      EXPECT_TRUE(controlFree(text)) << base::Quote(h) << " in " << base::Quote(text);
    }
  }
}

TEST(OrDashTest, Cases) {
  EXPECT_EQ(orDash(""), "-");
  EXPECT_EQ(orDash(" \t"), "-");
  // Spaces around real text are kept; only blank text is replaced.
  EXPECT_EQ(orDash(" a "), " a ");
}

TEST(AgoTest, WholeSeconds) {
  EXPECT_EQ(agoText(milliseconds(999)), "0s");
  // 247 = 4 * 60 + 7.
  EXPECT_EQ(agoText(seconds(247)), "4m7s");
  EXPECT_EQ(agoText(seconds(3603)), "1h0m3s");
}

// The av command's printing of a view.
TEST_F(OutputTest, AntivirusViews) {
  // Supported is false by default, and nothing but the one line is expected.
  client::AVView unsupported;
  EXPECT_EQ(avText(unsupported), "antivirus: Vrin Antivirus works on Windows PCs\n");

  client::AVView reading;
  reading.Supported = true;
  EXPECT_EQ(avText(reading), "antivirus: reading Microsoft Defender…\n");
  // While there is no report, the error follows the reading line, indented.
  reading.Error = "scanner missing";
  EXPECT_EQ(avText(reading), "antivirus: reading Microsoft Defender…\n  error: scanner missing\n");

  // The copy keeps the error "scanner missing", but the expected text lacks it: once a report
  // exists, its contents are printed instead.
  client::AVView bare = reading;
  bare.Report.emplace();
  bare.Report->Level = "attention";
  bare.Report->Engine = "ClamAV";
  // Times left at zero print as "never". The two spaces after "virus definitions:" surround the
  // empty SigVersion.
  EXPECT_EQ(avText(bare),
            "antivirus: attention (ClamAV)\n"
            "real-time protection: off\n"
            "virus definitions:  never\n"
            "last quick scan: never · last full scan: never\n"
            "automatic care: off\n");

  client::AVView full = bare;
  full.Auto = true;
  control::AVReport& r = *full.Report;
  r.Level = "risk";
  r.Reasons = {"1 threat found and not dealt with yet.", "Definitions are old."};
  r.RealTime = true;
  r.SigVersion = "27850";
  r.SigUpdated = since_;
  // One day after since_, hence 8 Mar. No full scan time is set, so that one stays "never".
  r.QuickScan = since_.Add(std::chrono::hours(24));
  // The last value of each threat decides the ", ACTIVE" mark: the first threat gets it, the
  // quarantined one does not.
  r.Threats = {{"a", "Eicar", "Severe", "/home/ann/x.com", since_, "Detected", true},
               {"b", "Old", "Low", "/tmp/y", since_, "Quarantined", false}};
  // Three minutes after 14:05, so the line says "since 14:08".
  full.Running =
      client::AVAction{"quick", "Quick scan", "", "you", since_.Add(std::chrono::minutes(3))};
  // The closing text is the action's error, which turns the line into "failed: mirror
  // unreachable".
  full.Last =
      client::AVAction{"update", "Update", "", "auto", since_, since_, "mirror unreachable"};
  EXPECT_EQ(avText(full),
            "antivirus: risk (ClamAV)\n"
            "  - 1 threat found and not dealt with yet.\n"
            "  - Definitions are old.\n"
            "real-time protection: on\n"
            "virus definitions: 27850 7 Mar 2025 14:05\n"
            "last quick scan: 8 Mar 2025 14:05 · last full scan: never\n"
            "running: Quick scan since 14:08\n"
            "last action: Update failed: mirror unreachable\n"
            "threat: Eicar (Severe) /home/ann/x.com · Detected, ACTIVE · 7 Mar 14:05\n"
            "threat: Old (Low) /tmp/y · Quarantined · 7 Mar 14:05\n"
            "automatic care: on\n");
}

TEST(AVFolderTest, AbsoluteAndClean) {
  // Relative inputs are expected below this folder, so the test does not depend on where it is
  // started from.
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  };
  // In the second case "." vanishes, "b/.." cancels out and the trailing slash is cut, leaving
  // "a/c". The root alone keeps its slash.
  const Case cases[] = {
      {"Documents", cwd + "/Documents"},
      {"a/./b/../c/", cwd + "/a/c"},
      {"/srv//photos/../music/.", "/srv/music"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(*avFolder(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarkel::cli

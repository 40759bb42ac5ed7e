// What status, up and login print about the service.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <string>

#include "cmd/zarkel/cli.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

namespace zarkel::cli {

namespace {

// Both summaryText and statusText show this hint when the state is "needs_login", so the two keep
// the same wording.
constexpr std::string_view kLoginHint = "zarkel login --server URL --email EMAIL";

// "07 Mar 25 14:05 CET": the time in this machine's zone (TZ applies).
std::string rfc822(base::Time t) {
  // Whole seconds are enough, as the printed form stops at minutes.
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  // strftime returns the length without the closing NUL, or 0 when the text does not fit in buf;
  // the result is then an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &local);
  return std::string(buf, n);
}

// The separator goes before each item but the first, so an empty list gives "", which statusText
// turns into "-" through orDash.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) s += sep;
    s += items[i];
  }
  return s;
}

// Connected is tested first: a peer whose tunnel is up reads "connected" even when Online is
// false.
std::string stateWord(const client::PeerStatus& p) {
  if (p.Connected) return "connected";
  if (p.Online) return "online";
  return "offline";
}

}  // namespace

std::string orDash(std::string_view s) {
  // Trimming only decides whether the text counts as blank; other text comes back with its spaces,
  // so " a " stays " a ".
  if (base::TrimSpace(s).empty()) return "-";
  return std::string(s);
}

std::string agoText(base::Duration d) {
  // The cast cuts towards zero instead of rounding: 65.7 s prints as "1m5s" and 999 ms as "0s".
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::string summaryText(const client::Status& st) {
  std::string text;
  if (st.State == "needs_login") {
    text = fmt::format("Not logged in. Run: {}\n", kLoginHint);
  } else {
    std::string word = st.State;
    // An empty state has no first letter to raise. The cast to unsigned char matters because
    // toupper is undefined for negative values other than EOF.
    if (!word.empty())
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    text = fmt::format("{}: {} ({}) on network {}\n", printable(word), printable(st.Node.Name),
                       printable(st.Node.IP), base::Quote(st.Network.Name));
  }
  if (!st.LastError.empty()) text += "last error: " + printable(st.LastError) + "\n";
  return text;
}

std::string statusText(const client::Status& st, base::Time now, const std::string& backup_line) {
  // Without a login the text ends early: a last error, the backup line and the device table are
  // all left out.
  if (st.State == "needs_login") {
    std::string text = fmt::format("VELDOR Vrin {} \u2014 not logged in. Run: {}\n",
                                   printable(st.Version), kLoginHint);
    if (!st.Node.VrinID.empty()) {
      // The status shows the ID in groups; the line gives it as stored.
      auto [digits, ok] = control::NormalizeVrinID(st.Node.VrinID);
      text += fmt::format(
          "Vrin ID: {} (someone helping you types it with the PIN; see 'zarkel remote')\n",
          printable(ok ? digits : st.Node.VrinID));
    }
    return text;
  }
  std::string text =
      fmt::format("VELDOR Vrin {} \u2014 {} \u2014 {} ({}) on network {} [{}]\n",
                  printable(st.Version), printable(st.State), printable(st.Node.Name),
                  printable(st.Node.IP), base::Quote(st.Network.Name), printable(st.Network.CIDR));
  if (st.Running) {
    if (!st.RelayAddr.empty()) {
      // The relay part ends in two spaces and no newline because the "public:" part continues the
      // same line.
      text += fmt::format("relay: {} ({})  ", printable(st.RelayAddr),
                          st.RelayConnected ? "connected" : "connecting");
    }
    // printable runs inside orDash, so an address made only of control characters also becomes
    // "-".
    text +=
        fmt::format("public: {}  endpoints: {}  interface: {}  up since: {}\n",
                    orDash(printable(st.PublicAddr)), orDash(printable(join(st.Endpoints, " "))),
                    printable(st.Interface), rfc822(st.Since));
  }
  if (!st.LastError.empty()) text += "last error: " + printable(st.LastError) + "\n";
  if (st.Exit) text += exitLine(st, now) + "\n";
  if (st.Via) text += viaLine(st, now) + "\n";
  if (!st.InternetIP.empty()) text += "internet address: " + printable(st.InternetIP) + "\n";
  if (st.Update.Available) {
    text += fmt::format("update: version {} is available; {}\n", printable(st.Update.Latest),
                        installAdvice(st.Update));
  }
  if (!backup_line.empty()) text += backup_line + "\n";
  text += "\n";

  // Tabs part the cells and newlines the rows for Tabulate. A tab or newline inside a peer's text
  // would shift the table, and printable drops both.
  std::string table = "DEVICE\tADDRESS\tOS\tSTATE\tPATH\tLAST HANDSHAKE\tRX\tTX\n";
  for (const auto& p : st.Peers) {
    // A zero time means no handshake yet; subtracting it from now would print a meaningless age.
    std::string handshake =
        p.LastHandshake.IsZero() ? "-" : agoText(now.Sub(p.LastHandshake)) + " ago";
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", printable(p.Name), printable(p.IP),
                         printable(p.OS), stateWord(p), printable(p.Path), handshake,
                         base::HumanSize(p.RxBytes), base::HumanSize(p.TxBytes));
  }
  // This row has no tab, so its length does not widen the DEVICE column.
  if (st.Peers.empty()) table += "(no other devices on this network yet)\n";
  return text + base::Tabulate(table);
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes are dropped, not replaced: "\x1b[2J" becomes the plain text "[2J".
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are 0xC2 0x80-0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        // The second byte has to go with the first, or a stray 0x9b would stay in the output.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace zarkel::cli

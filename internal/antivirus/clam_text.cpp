// Reading the scanner's output and the texts of its checks.
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/text_util.h"
#include "internal/base/text.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

// The scanner's lines may be long (deep paths); a longer one ends the read.
constexpr size_t kMaxLine = 1 << 20;

// The blank belongs to the prefix, so "ERROR:no blank" does not match.
constexpr std::string_view kErrorPrefix = "ERROR: ";

}  // namespace

// Reads lines of the form "path: name FOUND" and skips the others. A last line without a line
// break is read too. The paths are taken as reported; nothing here checks that they exist.
std::vector<ClamFinding> ParseClamFound(std::string_view out) {
  std::vector<ClamFinding> found;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // Findings before the long line are kept and the ones after it are lost.
    if (line.size() > kMaxLine) break;
    // Moves on before the line is judged, so that each `continue` below makes progress. The line
    // stays valid, being a view of the same text.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kFound = " FOUND";
    if (!line.ends_with(kFound)) continue;
    line.remove_suffix(kFound.size());
    // The last separator is used because a path may contain ": ": "/a/c: d.txt: Sig" gives "/a/c:
    // d.txt" and "Sig".
    size_t sep = line.rfind(": ");
    if (sep == std::string_view::npos || sep < 1) continue;
    found.push_back({std::string(line.substr(0, sep)), std::string(line.substr(sep + 2))});
  }
  return found;
}

// Expects "ClamAV 1.4.6/27850/date", where the part from the first slash on may be missing. Fields
// that can't be read stay empty or zero.
ClamVersion ParseClamVersion(std::string_view out) {
  ClamVersion v;
  // Tries each occurrence of the word until one is followed by blanks and a digit, which passes
  // over lines such as "LibClamAV Warning: x".
  for (size_t at = out.find("ClamAV"); at != std::string_view::npos;
       at = out.find("ClamAV", at + 1)) {
    size_t i = at + 6;
    size_t spaces = i;
    while (i < out.size() && base::IsSpace(out[i])) ++i;
    if (i == spaces || i >= out.size() || !IsDigit(out[i])) continue;
    size_t start = i;
    while (i < out.size() && !base::IsSpace(out[i]) && out[i] != '/') ++i;
    v.engine = std::string(out.substr(start, i - start));
    // "/digits/date" to the end of the line, when present.
    if (i < out.size() && out[i] == '/') {
      size_t d = i + 1;
      while (d < out.size() && IsDigit(out[d])) ++d;
      // The signature number is taken only with at least one digit and a date after it, so
      // "1.4.6/27850" alone leaves it empty.
      if (d > i + 1 && d + 1 < out.size() && out[d] == '/' && out[d + 1] != '\n') {
        size_t end = out.find('\n', d + 1);
        std::string_view date =
            out.substr(d + 1, end == std::string_view::npos ? end : end - d - 1);
        v.sigs = std::string(out.substr(i + 1, d - i - 1));
        v.date = ParseANSIC(base::TrimSpace(date));
      }
    }
    return v;
  }
  return v;
}

// Returns the checks to show and whether an update is due. Without a scanner none is due; with
// unknown definitions or a date that did not parse, one is.
std::pair<std::vector<control::AVCheck>, bool> ClamChecks(bool installed, const ClamVersion& v,
                                                          Time now) {
  std::vector<control::AVCheck> checks;
  if (!installed) {
    checks.push_back({"scanner", "Virus scanner", "info", "Not installed", ""});
    return {checks, false};
  }
  checks.push_back(
      {"scanner", "Virus scanner", "ok", v.engine.empty() ? "ClamAV" : "ClamAV " + v.engine, ""});
  if (v.sigs.empty() || v.date.IsZero()) {
    checks.push_back({"definitions", "Virus definitions", "warn", "Not yet",
                      "ClamAV's virus definitions have not been downloaded yet. Use Update virus "
                      "definitions, or wait a few minutes after installing."});
    return {checks, true};
  }
  Duration age = now.Sub(v.date);
  if (age > Duration(14 * 24h) || age > Duration(3 * 24h)) {
    std::string state = age > Duration(14 * 24h) ? "bad" : "warn";
    checks.push_back({"definitions", "Virus definitions", state, Days(age) + " old",
                      "Virus definitions are " + Days(age) + " old."});
    return {checks, true};
  }
  checks.push_back({"definitions", "Virus definitions", "ok", "Current", ""});
  // Between one and three days old, the definitions are still shown as current but an update is
  // already due.
  return {checks, age > Duration(24h)};
}

// The ID depends on the name and path alone, so it stays the same when the status changes from
// held to removed. The zero byte keeps pairs such as "ab" + "c" and "a" + "bc" apart.
Threat ClamThreat(const ClamFound& f) {
  Threat t;
  std::string key = f.name;
  key.push_back('\0');
  key += f.path;
  t.ID = "clam-" + SHA256Hex(key, 10);
  t.Name = f.name;
  t.Active = f.status == kClamFound;
  t.StatusID = f.status;
  t.Detected = f.at;
  t.Changed = f.at;
  t.Resources = {"file:_" + f.path};
  return t;
}

// Lines are trimmed before the comparison, so an indented error line counts as well.
std::string FirstError(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with(kErrorPrefix)) return std::string(line.substr(kErrorPrefix.size()));
  }
  return "";
}

std::string OneLine(std::string_view text) {
  text = base::TrimSpace(text);
  size_t cut = text.find_first_of("\r\n");
  return std::string(base::TrimSpace(text.substr(0, cut)));
}

// Trimming first keeps blank lines at the end from being taken as the last line.
std::string LastLine(std::string_view text) {
  text = base::TrimSpace(text);
  size_t cut = text.find_last_of("\r\n");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  return std::string(base::TrimSpace(text));
}

// Hours and days are cut, not rounded: 47 h 59 min gives "47 h ago", and 71 hours gives "2 days
// ago".
std::string AgoShort(Duration d) {
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d < Duration(1h)) return "just now";
  if (hours < 48) return fmt::format("{} h ago", hours);
  return fmt::format("{} days ago", hours / 24);
}

// Needed because --exclude-dir takes a regular expression: unescaped, the dot in "a.b" would match
// any character and exclude other folders too.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Returns the first n hex digits, at most the 64 that SHA-256 has. Each byte adds two, so an odd n
// is overshot by one digit and cut back: n = 5 reads 3 bytes.
std::string SHA256Hex(std::string_view data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len && hex.size() < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  hex.resize(std::min(n, hex.size()));
  return hex;
}

}  // namespace zarkel::antivirus

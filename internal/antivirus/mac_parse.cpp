/*
 * Turns the text of macOS security tools, preferences and scan logs into small values for the
 * status reading. The tool parsers look for fixed phrases or labels and fall back to an unknown or
 * empty result when nothing fits. The property list helpers work on raw text, not on a parsed
 * tree: they find a key by its escaped spelling, and ParseSoftwareUpdate combines what they
 * return. ParseScanLog goes line by line and skips what it cannot use. Nothing is kept between
 * calls.
 */
#include <algorithm>

#include "internal/antivirus/mac_read.h"
#include "internal/antivirus/text_util.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarkel::antivirus {
namespace {

std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// After `label` and optional white space, the run of characters that are not
// white space.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && base::IsSpace(s[i])) ++i;
  // Equals s.size() when nothing but white space is left, so callers test the bound before
  // indexing; substr at that position gives an empty view instead of throwing.
  return i;
}

// A boolean key of the property list: <key>K</key> <true/> or <false/>.
Switch PlistBool(std::string_view doc, std::string_view key) {
  std::string open = "<key>" + std::string(key) + "</key>";
  for (size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at + 1)) {
    size_t i = SkipSpace(doc, at + open.size());
    for (std::string_view word : {"true", "false"}) {
      std::string_view rest = doc.substr(i);
      if (!rest.starts_with("<" + std::string(word))) continue;
      // White space before the slash is allowed. If neither word fits, the search goes on to the
      // next occurrence of the key.
      size_t j = SkipSpace(doc, i + 1 + word.size());
      if (doc.substr(j).starts_with("/>")) return word == "true" ? Switch::kOn : Switch::kOff;
    }
  }
  return Switch::kUnknown;
}

// The text of <key>K</key> <tag>text</tag> (text without "<"), or nothing.
std::optional<std::string> PlistValue(std::string_view doc, std::string_view key,
                                      std::string_view tag, bool allow_empty) {
  std::string open = "<key>" + std::string(key) + "</key>";
  std::string tag_open = "<" + std::string(tag) + ">";
  std::string tag_close = "</" + std::string(tag) + ">";
  for (size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at + 1)) {
    size_t i = SkipSpace(doc, at + open.size());
    if (!doc.substr(i).starts_with(tag_open)) continue;
    i += tag_open.size();
    // The text runs to the first '<', which has to begin the matching close tag, so a value
    // holding a nested element is passed over.
    size_t end = doc.find('<', i);
    if (end == std::string_view::npos || !doc.substr(end).starts_with(tag_close)) continue;
    if (end == i && !allow_empty) continue;
    return std::string(doc.substr(i, end - i));
  }
  return std::nullopt;
}

Time PlistDate(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : Time{};
}

}  // namespace

// Accepts a version only when the Installed: label and some text follow it, on the same line or
// the next; otherwise the next Version: label is tried. The offsets 8 and 10 are the lengths of
// the two labels. An unreadable date does not discard the version.
XProtectVersion ParseXProtectVersion(std::string_view out) {
  for (size_t at = out.find("Version:"); at != std::string_view::npos;
       at = out.find("Version:", at + 1)) {
    size_t i = SkipSpace(out, at + 8);
    size_t start = i;
    while (i < out.size() && !base::IsSpace(out[i])) ++i;
    if (i == start) continue;
    std::string version(out.substr(start, i - start));
    size_t spaces = i;
    i = SkipSpace(out, i);
    if (i == spaces || !out.substr(i).starts_with("Installed:")) continue;
    i = SkipSpace(out, i + 10);
    std::string_view rest = base::TrimSpace(FirstLine(out.substr(i)));
    if (rest.empty()) continue;
    return {version, ParseZoned(rest, 0)};
  }
  return {};
}

Switch ParseXProtectStatus(std::string_view out) {
  while (!out.empty()) {
    std::string line = base::ToLower(FirstLine(out));
    out.remove_prefix(std::min(
        out.size(), out.find('\n') == std::string_view::npos ? out.size() : out.find('\n') + 1));
    if (Contains(line, "background scans")) {
      return Contains(line, "enabled") ? Switch::kOn : Switch::kOff;
    }
  }
  return Switch::kUnknown;
}

Switch ParseGatekeeper(std::string_view out) {
  std::string lower = base::ToLower(out);
  if (Contains(lower, "assessments enabled")) return Switch::kOn;
  if (Contains(lower, "assessments disabled")) return Switch::kOff;
  return Switch::kUnknown;
}

std::string ParseSIP(std::string_view out) {
  std::string line = base::ToLower(FirstLine(out));
  if (!Contains(line, "system integrity protection")) return "";
  // Tested before enabled and disabled, because a status such as "enabled (Custom Configuration)"
  // must not come out as on.
  if (Contains(line, "custom") || Contains(line, "unknown")) return "custom";
  if (Contains(line, "enabled")) return "on";
  if (Contains(line, "disabled")) return "off";
  return "";
}

Switch ParseFileVault(std::string_view out) {
  std::string lower = base::ToLower(out);
  if (Contains(lower, "filevault is on") || Contains(lower, "encryption in progress")) {
    return Switch::kOn;
  }
  if (Contains(lower, "filevault is off")) return Switch::kOff;
  return Switch::kUnknown;
}

Switch ParseFirewall(std::string_view out) {
  for (size_t at = out.find("State"); at != std::string_view::npos;
       at = out.find("State", at + 1)) {
    size_t i = SkipSpace(out, at + 5);
    if (i >= out.size() || out[i] != '=') continue;
    i = SkipSpace(out, i + 1);
    if (i < out.size() && IsDigit(out[i])) return out[i] == '0' ? Switch::kOff : Switch::kOn;
  }
  std::string lower = base::ToLower(out);
  if (Contains(lower, "enabled")) return Switch::kOn;
  if (Contains(lower, "disabled")) return Switch::kOff;
  return Switch::kUnknown;
}

std::string ParseXProtectCheck(std::string_view out) {
  auto word = [](char c) {
    return IsDigit(c) || c == '_' || std::isalpha(static_cast<unsigned char>(c));
  };
  for (size_t i = 0; i < out.size(); ++i) {
    if (!IsDigit(out[i]) || (i > 0 && word(out[i - 1]))) continue;
    size_t j = i;
    while (j < out.size() && IsDigit(out[j])) ++j;
    if (j - i >= 3 && (j == out.size() || !word(out[j]))) return std::string(out.substr(i, j - i));
    // out[j] is not a digit, so the loop's ++i can step past it without missing the start of a
    // number.
    i = j;
  }
  return "";
}

// Takes the first close tag after the key without counting nesting, so the section must not
// contain an element of its own tag. A close tag ahead of the open tag gives an empty result, as
// does a missing key.
std::string Section(std::string_view doc, std::string_view key, std::string_view tag) {
  size_t at = doc.find("<key>" + std::string(key) + "</key>");
  if (at == std::string_view::npos) return "";
  std::string open = "<" + std::string(tag) + ">";
  size_t start = doc.find(open, at);
  size_t end = doc.find("</" + std::string(tag) + ">", at);
  if (start == std::string_view::npos || end == std::string_view::npos ||
      end < start + open.size()) {
    return "";
  }
  return std::string(doc.substr(start + open.size(), end - start - open.size()));
}

// Makes one pass and does not look at its own output again, so &amp;lt; becomes &lt; and not a
// bare '<'. Other entities are copied unchanged.
std::string Unxml(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out.push_back(c);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// Collects the first-offer dates before the updates, because an update finds its date through its
// product key. Both sides pass through Unxml before they are compared, so the escaping in the file
// does not matter for the match.
SoftwareUpdatePrefs ParseSoftwareUpdate(std::string_view plist) {
  SoftwareUpdatePrefs p;
  p.config_data = PlistBool(plist, "ConfigDataInstall");
  p.critical = PlistBool(plist, "CriticalUpdateInstall");
  if (auto d = PlistValue(plist, "LastSuccessfulDate", "date", false)) p.last_check = PlistDate(*d);

  std::vector<std::pair<std::string, Time>> offers;
  std::string dict = Section(plist, "FirstOfferDateDictionary", "dict");
  for (size_t at = dict.find("<key>"); at != std::string::npos; at = dict.find("<key>", at + 1)) {
    size_t end = dict.find("</key>", at + 5);
    if (end == std::string::npos) break;
    std::string key = dict.substr(at + 5, end - at - 5);
    if (key.empty() || Contains(key, "<")) continue;
    // Looks the key up as it is spelled in the text, still escaped, and starts at this entry so
    // that its own occurrence is met first.
    if (auto d = PlistValue(std::string_view(dict).substr(at), key, "date", false)) {
      Time t = PlistDate(*d);
      if (!t.IsZero()) offers.emplace_back(Unxml(key), t);
    }
  }

  std::string list = Section(plist, "RecommendedUpdates", "array");
  for (size_t at = list.find("<dict>"); at != std::string::npos;) {
    size_t end = list.find("</dict>", at + 6);
    if (end == std::string::npos) break;
    std::string_view entry = std::string_view(list).substr(at + 6, end - at - 6);
    // Moved on before the checks below, so that skipping an entry without a name cannot repeat it
    // forever.
    at = list.find("<dict>", end + 7);
    auto name = PlistValue(entry, "Display Name", "string", true);
    if (!name) continue;
    MacUpdate u;
    u.Name = Unxml(*name);
    if (auto key = PlistValue(entry, "Product Key", "string", true)) u.Key = Unxml(*key);
    for (const auto& [k, t] : offers) {
      if (k == u.Key) {
        u.Offered = t;
        break;
      }
    }
    p.updates.push_back(std::move(u));
  }
  return p;
}

bool NewerVersion(std::string_view offered, std::string_view installed) {
  auto whole = [](std::string_view s, uint64_t& out) {
    // Eighteen digits stay below 10^18 and so fit uint64_t without overflow. Longer, empty or
    // non-numeric versions fall through to a byte comparison, where "10a" is not newer than "9a"
    // because '1' sorts before '9'.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (!IsDigit(c)) return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t a, b;
  if (whole(offered, a) && whole(installed, b)) return a > b;
  return offered != installed && offered > installed;
}

ScanLog ParseScanLog(std::string_view out) {
  ScanLog log;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (!line.starts_with("{")) continue;
    auto record = base::json::Parse(line);
    if (!record || !record->is_object()) continue;
    auto text = [](const base::json::Value& v, const char* key) {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string message = text(*record, "eventMessage");
    if (message.empty()) continue;
    auto event = base::json::Parse(message);
    if (!event || !event->is_object()) continue;
    std::string status = text(*event, "status_message");
    if (status.empty()) continue;
    Time at = ParseZoned(text(*record, "timestamp"), 6);
    if (at.IsZero()) continue;
    // Set ahead of the threat filter, so a scan that found nothing still moves the latest scan
    // time.
    if (at.After(log.last)) log.last = at;
    std::string lower = base::ToLower(status);
    // "NoThreatsFound" contains threat too, so the nothreat form has to be excluded.
    if (!Contains(lower, "threat") || Contains(lower, "nothreat")) continue;

    std::string image = text(*record, "processImagePath");
    std::string name;
    if (size_t x = image.rfind("XProtectRemediator"); x != std::string::npos) {
      // 18 is the length of XProtectRemediator: /x/XProtectRemediatorAdload gives Adload, while an
      // image without that marker gives its last path component.
      name = image.substr(x + 18);
    } else {
      size_t slash = image.rfind('/');
      name = slash == std::string::npos ? image : image.substr(slash + 1);
    }
    Threat t;
    t.ID = "xprotect-" + base::ToLower(name);
    t.Name = name;
    t.Detected = at.UTC();
    t.Changed = t.Detected;
    bool removed = Contains(lower, "remediat") || Contains(lower, "removed");
    t.StatusID = removed ? kRemoved : kDetected;
    t.Active = !removed;
    if (std::string path = text(*event, "path"); !path.empty()) t.Resources = {"file:_" + path};
    log.threats.push_back(std::move(t));
  }
  // Threats detected at the same time keep the order they had in the log.
  std::stable_sort(log.threats.begin(), log.threats.end(),
                   [](const Threat& a, const Threat& b) { return a.Detected.After(b.Detected); });
  return log;
}

}  // namespace zarkel::antivirus

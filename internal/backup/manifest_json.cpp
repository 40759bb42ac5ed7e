// The manifest's JSON, written and read without a document of the whole
// listing: a manifest holds one object per file, and building them all as
// one tree costs more than the rest of an unchanged run.
//
// The text is exactly what the record codec writes (same keys, order,
// omissions and escaping), and reading follows the codec's rules (exact key
// first, then ignoring ASCII case; null leaves a field; invalid UTF-8
// replaced).
#include "internal/backup/manifest_json.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace zarkel::backup {

namespace {

using base::json::Value;

// Bytes that the codec writes as they are; anything else goes through it.
bool plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

void appendString(std::string& out, std::string_view s) {
  if (plain(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out.append(base::json::Dump(Value(std::string(s))));
  }
}

void appendEntry(std::string& out, const Entry& e) {
  out.append("{\"p\":");
  appendString(out, e.Path);
  if (e.Dir) out.append(",\"d\":true");
  if (e.Size != 0) fmt::format_to(std::back_inserter(out), ",\"s\":{}", e.Size);
  if (e.ModTime != 0) fmt::format_to(std::back_inserter(out), ",\"m\":{}", e.ModTime);
  if (!e.Chunks.empty()) {
    out.append(",\"c\":[");
    for (size_t i = 0; i < e.Chunks.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendString(out, e.Chunks[i]);
    }
    out.push_back(']');
  }
  if (e.Look != 0) fmt::format_to(std::back_inserter(out), ",\"x\":{}", e.Look);
  out.push_back('}');
}

}  // namespace

std::string encodeManifestJSON(std::string head, const std::vector<Entry>& entries,
                               const std::vector<Skip>& skips) {
  // head is the summary's object; the listing goes before its closing brace.
  std::string out = std::move(head);
  out.pop_back();
  if (entries.empty()) {
    out.append(",\"entries\":null");
  } else {
    out.append(",\"entries\":[");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendEntry(out, entries[i]);
    }
    out.push_back(']');
  }
  if (!skips.empty()) {
    out.append(",\"skips\":");
    out.append(base::json::Encode(skips));
  }
  out.push_back('}');
  return out;
}

base::Error decodeManifestJSON(std::string_view text, Value& head, std::vector<Entry>& entries,
                               const EntryDecoder& decode_entry) {
  std::string fixed;
  if (!base::ValidUTF8(text)) {
    fixed = base::ToValidUTF8(text);
    text = fixed;
  }
  std::string top_key;
  bool in_entries = false;
  base::Error err;
  entries.clear();
  // Each entry object is decoded when it closes and then dropped from the
  // tree, so only the summary's members stay in memory as a document.
  auto cb = [&](int depth, nlohmann::detail::parse_event_t event, Value& parsed) -> bool {
    using E = nlohmann::detail::parse_event_t;
    if (depth == 1 && event == E::key) {
      top_key = parsed.get<std::string>();
      return true;
    }
    if (depth == 1 && event == E::array_start) {
      in_entries = top_key == "entries" || base::EqualFold(top_key, "entries");
      return true;
    }
    if (in_entries && depth == 1 && event == E::array_end) {
      in_entries = false;
      return false;  // the (now empty) list itself is not kept either
    }
    if (in_entries && depth == 2 &&
        (event == E::object_end || event == E::value || event == E::array_end)) {
      if (!err) {
        Entry e;
        err = decode_entry(parsed, e);
        if (!err) entries.push_back(std::move(e));
      }
      return false;
    }
    return true;
  };
  try {
    head = Value::parse(text.begin(), text.end(), cb);
  } catch (const Value::parse_error& e) {
    if (e.byte >= text.size() + 1 || base::TrimSpace(text).empty()) {
      return base::NewError("json: unexpected end of JSON input");
    }
    return base::Errorf("json: invalid JSON at byte {}", e.byte);
  } catch (const std::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
  if (err) return err;
  // The parser leaves a discarded marker where the listing was.
  if (head.is_object()) {
    for (auto it = head.begin(); it != head.end();) {
      it = it->is_discarded() ? head.erase(it) : std::next(it);
    }
  }
  return {};
}

}  // namespace zarkel::backup

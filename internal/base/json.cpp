#include "internal/base/json.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace zarkel::base::json {
namespace detail {

namespace {

std::string_view KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Escapes what browsers could take for markup and the two line separators
// JavaScript does not accept inside strings. The bytes can only occur inside
// strings, so the dumped text can be rewritten as a whole.
std::string EscapeMarkup(std::string text) {
  size_t extra = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0 && text.find("\xE2\x80") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  std::string kind(KindOf(v));
  if (v.is_number()) kind += " " + v.dump();
  if (where.empty()) return Errorf("json: cannot decode {} into {}", kind, type);
  return Errorf("json: cannot decode {} into {} of type {}", kind, where, type);
}

Error ParseText(std::string_view text, Value& out) {
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  try {
    out = Value::parse(text.begin(), text.end());
    return {};
  } catch (const Value::parse_error& e) {
    if (e.byte >= text.size() + 1 || TrimSpace(text).empty()) {
      return NewError("json: unexpected end of JSON input");
    }
    return Errorf("json: invalid JSON at byte {}", e.byte);
  } catch (const std::exception& e) {
    return Errorf("json: {}", e.what());
  }
}

std::string Dump(const Value& v, int indent) {
  return EscapeMarkup(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

bool KeyMatches(std::string_view json_key, std::string_view field_key, bool exact) {
  return exact ? json_key == field_key : EqualFold(json_key, field_key);
}

}  // namespace detail

Error Codec<Time>::Decode(const Value& v, Time& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::TypeError(v, where, "time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) {
    if (where.empty()) return Wrap(t.error(), "json");
    return Wrap(t.error(), fmt::format("json: {}", where));
  }
  out = *t;
  return {};
}

Result<Value> Parse(std::string_view text) {
  Value v;
  if (auto err = detail::ParseText(text, v)) return std::unexpected(err);
  return v;
}

std::string Dump(const Value& v) { return detail::Dump(v, -1); }

}  // namespace zarkel::base::json

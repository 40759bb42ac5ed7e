/*
 * Turns JSON text into Value trees and back for the codec templates. ParseText first repairs
 * invalid UTF-8, then lets Prescan check the depth and mend lone surrogate escapes, and only then
 * runs the library parser, whose exceptions it converts to Error values. Dump goes the other way:
 * the library prints the tree and EscapeMarkup rewrites the finished text.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace zarkel::base::json {
namespace detail {

namespace {

// The three number types share one word, so messages read alike for 5, -5 and 5.0; TypeError
// appends the digits.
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
  // One byte becomes six, hence 5 more for each: "a<b" needs 3 + 5 = 8 bytes. Line separators are
  // not counted, since the total is only a reservation.
  size_t extra = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  // Other punctuation, such as the en dash, also starts with these two bytes, so a hit only means
  // that the loop below has to look closer.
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

constexpr int kMaxDepth = 10000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[at]; -1 when there is none.
int EscapedUnit(std::string_view text, size_t at) {
  // The length is tested first because Prescan also asks about i + 6, which may lie at or past the
  // end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; i++) {
    int d = HexDigit(text[i]);
    if (d < 0) return -1;
    // Four bits per digit: "00e9" goes 0, 0, 0xe, 0xe9.
    unit = unit << 4 | d;
  }
  return unit;
}

// Checks the nesting depth and turns surrogate escapes that are not a
// high-low pair into \ufffd (the same length, so error offsets stay right),
// as the system's other readers do. fixed receives the rewritten text when
// something was replaced.
Error Prescan(std::string_view text, std::string& fixed) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return NewError("json: exceeded max depth");
      } else if (c == ']' || c == '}') {
        // A stray "]" takes depth below zero; the parser then reports the error.
        depth--;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        int next = EscapedUnit(text, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          // A valid pair is twelve characters: eleven here and one from the loop.
          i += 11;
          continue;
        }
        // The copy is made at the first replacement. Each replacement keeps the length, so i,
        // which walks text, stays a valid offset in fixed.
        if (fixed.empty()) fixed = text;
        fixed.replace(i, 6, "\\ufffd");
      }
      i += unit >= 0 ? 5 : 1;
    }
  }
  return {};
}

}  // namespace

Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  std::string kind(KindOf(v));
  if (v.is_number()) kind += " " + v.dump();
  if (where.empty()) return Errorf("json: cannot decode {} into {}", kind, type);
  return Errorf("json: cannot decode {} into {} of type {}", kind, where, type);
}

Error ParseText(std::string_view text, Value& out) {
  // fixed and unpaired own the bytes that text may view after a repair, so they must live until
  // the parse is over.
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  std::string unpaired;
  if (auto err = Prescan(text, unpaired)) return err;
  if (!unpaired.empty()) text = unpaired;
  try {
    out = Value::parse(text.begin(), text.end());
    return {};
  } catch (const Value::parse_error& e) {
    // The library counts bytes from 1 and reports size + 1 at the end of input: the 8 bytes
    // {"name": fail at byte 9.
    if (e.byte >= text.size() + 1 || TrimSpace(text).empty()) {
      return NewError("json: unexpected end of JSON input");
    }
    // parse can also throw other types, for instance for a number too large for a double; the
    // second handler turns those into an Error too.
    return Errorf("json: invalid JSON at byte {}", e.byte);
  } catch (const std::exception& e) {
    return Errorf("json: {}", e.what());
  }
}

std::string Dump(const Value& v, int indent) {
  // The replace handler matters for Values built in code: without it a string with invalid UTF-8
  // would make dump throw.
  return EscapeMarkup(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

bool KeyMatches(std::string_view json_key, std::string_view field_key, bool exact) {
  return exact ? json_key == field_key : EqualFold(json_key, field_key);
}

}  // namespace detail

// out is assigned only after a successful parse, so null or a bad text leaves the earlier time in
// place.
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

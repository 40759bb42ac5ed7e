#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarkel::base {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
constexpr char kLowerHex[] = "0123456789abcdef";

// The code point at the start of s (which is not empty) and the length of
// its encoding; length 0 when s does not start with a valid sequence.
// Overlong forms, surrogates and values above U+10FFFF are not valid.
size_t DecodeRune(std::string_view s, char32_t* r) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  char32_t v = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    v = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    v = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    v = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    v = (v << 6) | (b & 0x3f);
  }
  *r = v;
  return n;
}

// Code points that are not printable above U+00A0, as closed ranges in
// order.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x00a0, 0x00a0},    // no-break space
    {0x00ad, 0x00ad},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061c, 0x061c},    // Arabic letter mark
    {0x06dd, 0x06dd},    // end of ayah
    {0x070f, 0x070f},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic currency marks above
    {0x08e2, 0x08e2},    // disputed end of ayah
    {0x1680, 0x1680},    // Ogham space
    {0x180e, 0x180e},    // Mongolian vowel separator
    {0x2000, 0x200f},    // spaces, zero-width and direction marks
    {0x2028, 0x202f},    // line and paragraph separators, embeddings, narrow space
    {0x205f, 0x206f},    // math space, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0xd800, 0xf8ff},    // surrogates and private use
    {0xfdd0, 0xfdef},    // noncharacters
    {0xfeff, 0xfeff},    // byte order mark
    {0xfff9, 0xfffb},    // interlinear annotation
    {0x110bd, 0x110bd},  // Kaithi number signs
    {0x110cd, 0x110cd},  {0x13430, 0x1343f},  // Egyptian hieroglyph format controls
    {0x1bca0, 0x1bca3},                       // shorthand format controls
    {0x1d173, 0x1d17a},                       // musical symbol format controls
    {0x40000, 0xdffff},                       // planes 4 to 13: nothing assigned
    {0xe0000, 0xe00ff},                       // tags
    {0xe01f0, 0x10ffff},                      // rest of plane 14, private use planes 15 and 16
};

// Printability follows the Unicode categories as Go's unicode.IsPrint does:
// letters, marks, numbers, punctuation, symbols and the ASCII space are
// printable; controls, other spaces, format characters, private use,
// surrogates and noncharacters are not. Unassigned code points in the
// assigned planes count as printable: quoting stays readable without a full
// table of the Unicode version.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7f;
  if (r < 0xa0) return false;                // C1 controls
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->hi;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xf];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out.append(encoded);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t r;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(DecodeRune(s, &r), 1));
    ++count;
  }
  return count;
}

// Go's text/tabwriter with minimum width 0, tab width 4, padding 2, blank
// padding and no flags, fed the whole text at once.
class TabWriter {
 public:
  explicit TabWriter(std::string& out) : out_(out) { lines_.emplace_back(); }

  void Write(std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c != '\t' && c != '\v' && c != '\n' && c != '\f') continue;
      const size_t cells = TerminateCell(text.substr(start, i - start));
      start = i + 1;
      if (c == '\n' || c == '\f') {
        lines_.emplace_back();
        // A line of one cell is in no column, so nothing before it can
        // affect anything after it.
        if (c == '\f' || cells == 1) Flush();
      }
    }
    if (start < text.size()) TerminateCell(text.substr(start));
  }

  void Flush() {
    Format(0, lines_.size());
    lines_.clear();
    lines_.emplace_back();
  }

 private:
  struct Cell {
    std::string_view text;
    size_t width;
  };
  using Line = std::vector<Cell>;
  static constexpr size_t kPadding = 2;

  size_t TerminateCell(std::string_view text) {
    lines_.back().push_back(Cell{text, RuneCount(text)});
    return lines_.back().size();
  }

  // Lays out column widths_.size() for lines [line0, line1): each run of
  // consecutive lines that have a cell in it (other than their last) is a
  // block with one width, and the columns to its right are laid out within
  // the block.
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    size_t i = line0;
    while (i < line1) {
      if (lines_[i].size() <= column + 1) {
        ++i;
        continue;
      }
      WriteLines(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1 && lines_[i].size() > column + 1; ++i) {
        width = std::max(width, lines_[i][column].width + kPadding);
      }
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      line0 = i;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      // The last line is the unfinished one: it has no newline.
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::string& out_;
  std::vector<Line> lines_;
  std::vector<size_t> widths_;
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r;
    const size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, r, s.substr(0, n));
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string HumanSize(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t q = n / 1024;
  int idx = 0;
  while (q >= 1024) {
    q /= 1024;
    ++idx;
  }
  const double divisor = std::ldexp(1.0, 10 * (idx + 1));
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / divisor, "KMGTPE"[idx]);
}

std::string Tabulate(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  TabWriter w(out);
  w.Write(text);
  w.Flush();
  return out;
}

bool ValidUTF8(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    const size_t n = DecodeRune(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t r;
  while (!s.empty()) {
    const size_t n = DecodeRune(s, &r);
    if (n == 0) {
      out.append(kReplacement);
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace zarkel::base

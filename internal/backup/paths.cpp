// The path rules and the names of snapshots and chunks.
#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "internal/backup/snapshot.h"

namespace zarkel::backup {

namespace {

// The separators of a path: a full path of a Unix-like system (one that
// starts with "/") has "/" alone, and a backslash is part of a name there;
// the paths of other systems (C:\\Users, \\\\server) take both.
std::string_view sepsOf(std::string_view p) {
  return p.starts_with('/') ? std::string_view("/") : std::string_view("/\\");
}

bool isSep(std::string_view seps, char c) { return seps.find(c) != std::string_view::npos; }

std::string_view trimSeps(std::string_view p) {
  std::string_view seps = sepsOf(p);
  while (!p.empty() && isSep(seps, p.back())) p.remove_suffix(1);
  return p;
}

// The C.UTF-8 locale carries the Unicode case tables; the process's own
// locale may not, and must not change how keys compare.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; -1 for an invalid one (one byte).
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<uint8_t>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n;
  int32_t r;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    r = r << 6 | (c & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

void appendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int32_t lowerRune(int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = utf8Locale();
  return loc ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

int32_t upperRune(int32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = utf8Locale();
  return loc ? static_cast<int32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// Go's EqualFold in spirit: rune by rune, equal when their lower or upper
// cases are; invalid bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    int32_t ra = decodeRune(a, i, la);
    int32_t rb = decodeRune(b, j, lb);
    if (ra < 0 || rb < 0) {
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && lowerRune(ra) != lowerRune(rb) && upperRune(ra) != upperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      appendRune(out, lowerRune(r));
    }
    i += len;
  }
  return out;
}

std::string pathKey(std::string_view p) { return lowerUnicode(trimSeps(p)); }

std::string parentOf(std::string_view p) {
  p = trimSeps(p);
  size_t i = p.find_last_of(sepsOf(p));
  if (i == std::string_view::npos) return "";
  if (i == 0 || (i == 2 && p[1] == ':')) return std::string(p.substr(0, i + 1));
  return std::string(p.substr(0, i));
}

std::string baseOf(std::string_view p) {
  p = trimSeps(p);
  size_t i = p.find_last_of(sepsOf(p));
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string trimPath(std::string_view p) { return std::string(trimSeps(p)); }

bool under(std::string_view p, std::string_view folder, bool fold) {
  folder = trimSeps(folder);
  if (p.size() < folder.size()) return false;
  std::string_view head = p.substr(0, folder.size());
  if (fold ? !equalFold(head, folder) : head != folder) return false;
  // "/" trims to "", so every absolute path lies under it.
  return p.size() == folder.size() || isSep(sepsOf(p), p[folder.size()]);
}

std::string newSnapshotName(base::Time start) {
  return fmt::format("{}-{}", start.UnixNano(), randomHex(4));
}

bool ValidName(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > 20) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  std::string_view hex = name.substr(dash + 1);
  if (hex.size() < 4 || hex.size() > 16) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool snapshotLess(std::string_view a, std::string_view b) {
  size_t la = a.find('-'), lb = b.find('-');
  if (la == std::string_view::npos) la = a.size();
  if (lb == std::string_view::npos) lb = b.size();
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace zarkel::backup

// Duration text in the system's form ("1m5s") and back.
#include <limits>
#include <string>

#include "internal/base/text.h"
#include "internal/base/time.h"

namespace zarkel::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Writes the digits of v below prec decimal places in front of *w, without
// trailing zeros and without the point when they are all zero; returns v
// with those places removed.
uint64_t PrependFraction(char** w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--*w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--*w = '.';
  return v;
}

void PrependInt(char** w, uint64_t v) {
  do {
    *--*w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Built from the end; the magnitude is taken as unsigned so that the
  // smallest duration has one too.
  char buf[32];
  char* w = buf + sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = -u;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      w -= 2;
      w[0] = '\xc2';  // U+00B5 micro sign
      w[1] = '\xb5';
      prec = 3;
    } else {
      *--w = 'm';
      prec = 6;
    }
    u = PrependFraction(&w, u, prec);
    PrependInt(&w, u);
  } else {
    *--w = 's';
    u = PrependFraction(&w, u, 9);
    PrependInt(&w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      PrependInt(&w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        PrependInt(&w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, buf + sizeof buf);
}

namespace {

uint64_t UnitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},         {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},                                             // U+03BC Greek mu
      {"ms", 1'000'000},   {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the smallest duration
  auto invalid = [&] { return std::unexpected(Errorf("time: invalid duration {}", Quote(text))); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return invalid();

    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 63 bits hold add no precision; they are
    // read and dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // a point alone, as in ".s"

    for (i = 0; i < s.size() && s[i] != '.' && !is_digit(s[i]); ++i) {
    }
    if (i == 0) return std::unexpected(Errorf("time: missing unit in duration {}", Quote(text)));
    const std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_name);
    if (unit == 0) {
      return std::unexpected(
          Errorf("time: unknown unit {} in duration {}", Quote(unit_name), Quote(text)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction part is below
      // one hour (3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) return Duration(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace zarkel::base

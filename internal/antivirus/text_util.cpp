/*
 * Turns two fixed date layouts into base::Time values without using the locale. Both parsers move
 * one index through the text with Digits and Lit, which advance it only on a match, and require it
 * to end exactly at the text's end. The numbers then pass ValidCivil before being converted,
 * through the local zone in ParseANSIC and through the offset in the text in ParseZoned. Any
 * mismatch gives the zero time.
 */
#include "internal/antivirus/text_util.h"

#include <ctime>

namespace zarkel::antivirus {
namespace {

// Reads exactly n digits at text[i...], advancing i.
bool Digits(std::string_view text, size_t& i, size_t n, int& out) {
  // On failure i stays where it was, so a caller can try another width from the same place; out
  // may already have been overwritten.
  if (i + n > text.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(text[i + k])) return false;
    out = out * 10 + (text[i + k] - '0');
  }
  i += n;
  return true;
}

bool Lit(std::string_view text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

int IndexOf(std::string_view name, const char* const* names, int count) {
  for (int k = 0; k < count; ++k) {
    if (name == names[k]) return k;
  }
  return -1;
}

bool ValidCivil(int year, int month, int day, int hour, int min, int sec) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it is used as an index into kDays. Lower bounds for the time fields
  // are not needed, because Digits accepts no minus sign.
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] &&
         hour <= 23 && min <= 59 && sec <= 59;
}

}  // namespace

base::Time ParseANSIC(std::string_view text) {
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Eight characters cover the weekday, a blank, the month and the blank after it, so the fixed
  // positions below exist. The weekday must be a known name but is not compared with the date.
  if (text.size() < 8 || IndexOf(text.substr(0, 3), kWeekdays, 7) < 0 || text[3] != ' ') return {};
  int month = IndexOf(text.substr(4, 3), kMonths, 12) + 1;
  size_t i = 7;
  if (month == 0 || !Lit(text, i, ' ')) return {};
  int day = 0, hour = 0, min = 0, sec = 0, year = 0;
  if (Lit(text, i, ' ')) {  // padded: " 6"
    if (!Digits(text, i, 1, day)) return {};
  } else if (!Digits(text, i, 2, day)) {
    // The two-digit read stops at the blank in "6 15:04:05" without moving i, so one digit is
    // tried from the same position.
    size_t j = i;
    if (!Digits(text, j, 1, day)) return {};
    i = j;
  }
  if (!Lit(text, i, ' ') || !Digits(text, i, 2, hour) || !Lit(text, i, ':') ||
      !Digits(text, i, 2, min) || !Lit(text, i, ':') || !Digits(text, i, 2, sec) ||
      !Lit(text, i, ' ') || !Digits(text, i, 4, year) || i != text.size()) {
    return {};
  }
  if (!ValidCivil(year, month, day, hour, min, sec)) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value leaves it to mktime to find out whether summer time applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return {};
  return base::Time::Unix(t).Local();
}

base::Time ParseZoned(std::string_view text, int fraction) {
  size_t i = 0;
  int year, month, day, hour, min, sec, nsec = 0;
  if (!Digits(text, i, 4, year) || !Lit(text, i, '-') || !Digits(text, i, 2, month) ||
      !Lit(text, i, '-') || !Digits(text, i, 2, day) || !Lit(text, i, ' ') ||
      !Digits(text, i, 2, hour) || !Lit(text, i, ':') || !Digits(text, i, 2, min) ||
      !Lit(text, i, ':') || !Digits(text, i, 2, sec)) {
    return {};
  }
  if (fraction > 0) {
    if (!Lit(text, i, '.') || !Digits(text, i, fraction, nsec)) return {};
    // Scales the digits to nanoseconds: with fraction 3, "250" is multiplied by ten six times and
    // becomes 250000000. fraction must not exceed 9, the most digits that fit both nanoseconds and
    // an int.
    for (int k = fraction; k < 9; ++k) nsec *= 10;
  } else {
    // The result is ignored on purpose of the layout: the blank before the offset may be absent.
    Lit(text, i, ' ');
  }
  if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return {};
  int sign = text[i++] == '-' ? -1 : 1;
  int oh, om;
  if (!Digits(text, i, 2, oh) || !Digits(text, i, 2, om) || i != text.size()) return {};
  if (!ValidCivil(year, month, day, hour, min, sec) || om > 59) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int32_t offset = sign * (oh * 3600 + om * 60);
  // timegm takes the fields as UTC, whatever the machine's zone, and subtracting the offset gives
  // the real instant. For "-0330" the offset is -12600, so 12:00 becomes 15:30 UTC.
  int64_t unix = static_cast<int64_t>(::timegm(&tm)) - offset;
  return base::Time::Unix(unix, nsec, offset);
}

}  // namespace zarkel::antivirus

/*
 * Keeps an instant as seconds since year 1, a nanosecond part in [0, 1e9) and a zone offset, and
 * converts it to and from Unix counts, calendar fields, RFC 3339 text and log prefixes. Now,
 * FromSystem and the parser all end in the static Unix, which carries stray nanoseconds into the
 * seconds, shifts the epoch and clamps. On the way out, ToCivil applies the offset and the
 * formatters print the fields it returns. The offset affects only how a time is shown, so ordering
 * and differences ignore it.
 */
#include "internal/base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

#include "internal/base/text.h"

namespace zarkel::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kDaysToUnix = 719162;
constexpr int64_t kUnixToInternal = kDaysToUnix * kSecondsPerDay;
// Internal seconds stay at or above this so that Unix() cannot overflow.
constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() + kUnixToInternal;
constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max();

// Rounds toward negative infinity, where plain C++ division rounds toward zero. For -1 and 86400
// the quotient is 0 with remainder -1, so q drops to -1 and the second belongs to the day before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t ClampSec(__int128 sec) {
  if (sec < kMinSec) return kMinSec;
  if (sec > kMaxSec) return kMaxSec;
  return static_cast<int64_t>(sec);
}

int64_t ClampInt64(__int128 v) {
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's
// days_from_civil: 400-year eras, years starting in March so that the leap
// day comes last).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year. The term before d gives 0, 31 and 61 for March, April and
  // May, the days that precede each month.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes z 719468, era 4, doe 135080, yoe 369 and doy 306; then
// mp is 10, which gives January 1 and, with the extra year for January and February, 1970.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. On an era's last day, doe 146096, the final term
  // turns 146000 into 145999 and keeps yoe at 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; Read checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The offset east of UTC that the local zone has at the given instant; 0
// where the C library cannot tell.
int32_t LocalOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Year with at least four digits, as Go writes it (negative years too).
void AppendYear(std::string& out, int64_t year) {
  // The sign is written apart because a width of four would count it: year -1 must give "-0001",
  // not "-001".
  if (year < 0) out += '-';
  fmt::format_to(std::back_inserter(out), "{:04d}", year < 0 ? -year : year);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, int32_t offset) {
  // Flooring keeps the nanosecond part non-negative: sec 10 with nsec -1 becomes 9 and 999999999.
  // The sum is 128 bits wide since sec may already lie near the int64 limits.
  __int128 s = static_cast<__int128>(sec) + FloorDiv(nsec, kNanosPerSecond);
  int64_t ns = nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = ClampSec(s + kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offset;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int32_t offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, offset);
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

// Saturates, because int64 nanoseconds reach only about 292 years either side of 1970. The zero
// Time lies far outside that and yields the int64 minimum.
int64_t Time::UnixNano() const {
  return ClampInt64(static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Local() const { return In(LocalOffset(Unix())); }

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  int64_t sec = n / kNanosPerSecond;
  // The remainder has the sign of n and is smaller than one second, so the sum lies between -1e9
  // and 2e9 and a single carry or borrow restores the range.
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = ClampSec(static_cast<__int128>(sec_) + sec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time other) const {
  __int128 ns =
      (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return Duration(ClampInt64(ns));
}

// Comparing seconds first is enough only because nsec_ stays within [0, 1e9).
bool Time::Before(Time other) const {
  return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_);
}

bool Time::After(Time other) const { return other.Before(*this); }

bool Time::Equal(Time other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

Time::Civil Time::ToCivil() const {
  // Split before adding the offset so that no sum can overflow.
  int64_t days = FloorDiv(sec_, kSecondsPerDay);
  // May be negative or exceed a day, so it is floored again. At Unix second 0 with offset -30, rem
  // is -30; the day moves back by one and rem becomes 86370, or 23:59:30.
  int64_t rem = sec_ - days * kSecondsPerDay + offset_;
  days += FloorDiv(rem, kSecondsPerDay);
  rem -= FloorDiv(rem, kSecondsPerDay) * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days - kDaysToUnix, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339(Time t) {
  const Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(35);
  AppendYear(out, c.year);
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day,
                 c.hour, c.minute, c.second);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    // Nine padded digits keep the place value while trailing zeros go: 100 ns is "000000100" and
    // ends as "0000001". The nonzero check above ensures that a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const int32_t offset = t.Offset();
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Seconds of the offset are dropped, as the format has no place for them.
  int32_t minutes = offset / 60;
  // The sign comes from the truncated minutes, so an offset of -30 seconds prints as "+00:00".
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", minutes / 60, minutes % 60);
  return out;
}

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads the layout field by field. Every field must have its full width
// ("T0:52" is refused) and be in range, as RFC 3339 wants; errors name the
// layout element that did not match, in the form peers print them.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Consumes rest_ from left to right and returns the first error met. The day is checked last,
  // after the offset and any extra text, so "2026-02-30T00:00:00Zx" reports the extra text and not
  // the day.
  Result<Time> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Number(4, "2006", &year) || !Literal('-') || !Number(2, "01", &month)) return Fail();
    if (month < 1 || month > 12) return Range("month");
    if (!Literal('-') || !Number(2, "02", &day) || !Literal('T') || !Number(2, "15", &hour)) {
      return Fail();
    }
    if (hour > 23) return Range("hour");
    if (!Literal(':') || !Number(2, "04", &minute)) return Fail();
    if (minute > 59) return Range("minute");
    if (!Literal(':') || !Number(2, "05", &second)) return Fail();
    if (second > 59) return Range("second");

    int64_t nsec = 0;
    // A dot without a digit after it is left in place, so ".Z" then fails as a zone.
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      size_t n = 1;
      while (n < rest_.size() && IsDigit(rest_[n])) ++n;
      if (n - 1 > 9) return Message(": fractional second has more than 9 digits");
      // Scales to nanoseconds by treating missing digits as zeros: ".5" has n = 2, reads 5 and
      // appends eight zeros, giving 500000000.
      for (size_t i = 1; i < 10; ++i) nsec = nsec * 10 + (i < n ? rest_[i] - '0' : 0);
      rest_.remove_prefix(n);
    }

    int32_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      element_ = "Z07:00";
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
          !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
        return Fail();
      }
      const int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (oh > 23) return Range("time zone offset hour");
      if (om > 59) return Range("time zone offset minute");
      offset = (oh * 60 + om) * 60 * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return Message(": extra text: " + Quote(rest_));
    if (day < 1 || day > DaysIn(month, year)) return Range("day");

    const int64_t days = DaysFromCivil(year, month, day);
    const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return Time::Unix(local - offset, nsec, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // On failure rest_ is left untouched, so Fail quotes the input from the start of the field that
  // did not match. element_ is set first for the same message.
  bool Number(size_t digits, std::string_view element, int* out) {
    element_ = element;
    if (rest_.size() < digits) return false;
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    *out = v;
    return true;
  }

  bool Literal(char c) {
    element_ = c == 'T' ? "T" : c == '-' ? "-" : ":";
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> Fail() const {
    return std::unexpected(Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(text_),
                                  Quote(kRFC3339Layout), Quote(rest_), Quote(element_)));
  }
  std::unexpected<Error> Message(std::string_view message) const {
    return std::unexpected(Errorf("parsing time {}{}", Quote(text_), message));
  }
  std::unexpected<Error> Range(std::string_view field) const {
    return Message(fmt::format(": {} out of range", field));
  }

  std::string_view text_;
  std::string_view rest_;
  std::string_view element_;
};

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Reader(text).Read(); }

// The time's own offset is replaced by the local one, and the fraction is dropped without
// rounding.
std::string LogStamp(Time t) {
  const Time::Civil c = t.Local().ToCivil();
  std::string out;
  AppendYear(out, c.year);
  fmt::format_to(std::back_inserter(out), "/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.month, c.day,
                 c.hour, c.minute, c.second);
  return out;
}

}  // namespace zarkel::base

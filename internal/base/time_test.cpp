/*
 * Checks the time and duration functions against fixed tables, against the C library's calendar
 * and by round trips through text. Table tests loop over pairs of input and expected result and
 * stream the input into the failure message, so a failing row can be found. Results that may hold
 * an error are tested with ASSERT before they are dereferenced, which ends the test instead of
 * reading a value that is not there. The local zone tests change the TZ variable of the process
 * through a guard object that restores it at the end of the scope.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace zarkel::base {
namespace {

using namespace std::chrono_literals;

// Equals -719162 days times 86400 seconds, the distance between the two epochs.
constexpr int64_t kYear1 = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), kYear1);
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  // This == also compares offsets; it holds because both sides have offset 0.
  EXPECT_EQ(Time::Unix(kYear1), zero);
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // Shown in another zone it is still the zero instant.
  EXPECT_TRUE(zero.In(3600).IsZero());
}

// Besides plain dates, the rows cover leap days (2000 has one, 1900 has none), an offset that
// moves the date into the next month, and years outside 1 to 9999. Year 0 is a leap year of 366
// days, so going back 367 days from year 1 lands on December 31 of year -1.
TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z"},
      {Time::Unix(-1), "1969-12-31T23:59:59Z"},
      {Time::Unix(1797465168, 500'000'000, 3600), "2026-12-17T00:52:48.5+01:00"},
      {Time::Unix(1797465168, 123'456'789), "2026-12-16T23:52:48.123456789Z"},
      {Time::Unix(1797465168, 100), "2026-12-16T23:52:48.0000001Z"},
      {Time::Unix(1797465168, 120'000'000), "2026-12-16T23:52:48.12Z"},
      {Time::Unix(1797465168, 0, -(5 * 3600 + 30 * 60)), "2026-12-16T18:22:48-05:30"},
      {Time::Unix(1709208000, 0, 14 * 3600), "2024-03-01T02:00:00+14:00"},
      {Time::Unix(1709208000), "2024-02-29T12:00:00Z"},
      {Time::Unix(951868800 - 1), "2000-02-29T23:59:59Z"},
      {Time::Unix(-2203977600 + 86400), "1900-03-01T00:00:00Z"},
      // The seconds of an offset have no place in the text.
      {Time::Unix(0, 0, 3661), "1970-01-01T01:01:01+01:01"},
      {Time::Unix(0, 0, -30), "1969-12-31T23:59:30+00:00"},
      {Time::Unix(253402300799), "9999-12-31T23:59:59Z"},
      {Time::Unix(253402300800), "10000-01-01T00:00:00Z"},
      {Time::Unix(kYear1 - 1), "0000-12-31T23:59:59Z"},
      {Time::Unix(kYear1 - 367 * 86400), "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.want;
}

// The civil conversion agrees with the C library's over the whole range the
// system can meet, and far beyond it.
TEST(TimeTest, CivilMatchesGmtime) {
  // A year of 365 days, good enough for loop bounds: the samples run from about a thousand years
  // before year 1 to around the year 11960.
  constexpr int64_t kYears = 365 * 86400;
  // The step is 34 days, 17:19:59, not a whole number of days, so the time of day shifts along
  // with the date from one sample to the next.
  for (int64_t sec = kYear1 - 1000 * kYears; sec < 10000 * kYears; sec += 2'999'999) {
    const time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const Time::Civil c = Time::Unix(sec).ToCivil();
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections. ASSERT stops at the first
    // mismatch, which keeps a broken conversion from printing thousands of failures.
    ASSERT_EQ(c.year, tm.tm_year + 1900LL) << sec;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << sec;
    ASSERT_EQ(c.day, tm.tm_mday) << sec;
    ASSERT_EQ(c.hour, tm.tm_hour) << sec;
    ASSERT_EQ(c.minute, tm.tm_min) << sec;
    ASSERT_EQ(c.second, tm.tm_sec) << sec;
  }
}

// The expected seconds are in UTC, so the offset has to be subtracted from the written time: 02:00
// on March 1 at +23:59 is 02:01 on February 29. A fraction of ".500" must give the same
// nanoseconds as ".5".
TEST(TimeTest, ParseRFC3339) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec, offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", kYear1, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-17T00:52:48.5+01:00", 1797465168, 500'000'000, 3600},
      {"2026-12-16T23:52:48.123456789Z", 1797465168, 123'456'789, 0},
      {"2026-12-16T23:52:48.000000001Z", 1797465168, 1, 0},
      {"2026-12-16T23:52:48.500Z", 1797465168, 500'000'000, 0},
      {"2026-12-16T18:22:48-05:30", 1797465168, 0, -(5 * 3600 + 30 * 60)},
      {"2026-12-16T23:52:48+00:00", 1797465168, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"2000-02-29T23:59:59Z", 951868800 - 1, 0, 0},
      {"2024-03-01T02:00:00+23:59", 1709172060, 0, 23 * 3600 + 59 * 60},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"0000-01-01T00:00:00Z", kYear1 - 366 * 86400, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is called only
    // on a result that holds an error.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
  }
}

// The texts must already be in the form the formatter writes, without trailing zeros in the
// fraction and with "Z" for offset 0; otherwise they would parse but not come back the same.
TEST(TimeTest, RFC3339RoundTripKeepsOffset) {
  for (const char* text :
       {"2026-12-17T00:52:48.5+01:00", "2026-12-16T18:22:48.000000001-05:30",
        "0001-01-01T00:00:00Z", "2024-02-29T00:00:00+09:00", "1969-12-31T23:59:59.999999999Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
  // "+00:00" is the same zone as "Z" and is written as such.
  auto t = ParseRFC3339("2026-12-16T23:52:48+00:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-16T23:52:48Z");
}

// A field of the wrong shape gives the long message, with the layout, the unread rest and the
// element expected there; a well-formed number out of range gives the short one. In the last row
// the input holds the single byte 0xff, while the raw string expects it escaped as four
// characters.
TEST(TimeTest, ParseRFC3339Errors) {
  struct Case {
    std::string text;
    std::string want;  // the error text
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"26-12-17T00:52:48Z",
       R"(parsing time "26-12-17T00:52:48Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-12-17T00:52:48Z" as "2006")"},
      {"2026-1-17T00:52:48Z",
       R"(parsing time "2026-1-17T00:52:48Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-17T00:52:48Z" as "01")"},
      {"2026-12-17t00:52:48Z",
       R"(parsing time "2026-12-17t00:52:48Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t00:52:48Z" as "T")"},
      {"2026-12-17 00:52:48Z",
       R"(parsing time "2026-12-17 00:52:48Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:52:48Z" as "T")"},
      {"2026-12-17T00:52:48z",
       R"(parsing time "2026-12-17T00:52:48z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-17T00:52:48",
       R"(parsing time "2026-12-17T00:52:48" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-17T00:52:48.Z",
       R"(parsing time "2026-12-17T00:52:48.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-17T00:52:48+0100",
       R"(parsing time "2026-12-17T00:52:48+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-13-17T00:52:48Z", R"(parsing time "2026-13-17T00:52:48Z": month out of range)"},
      {"2026-00-17T00:52:48Z", R"(parsing time "2026-00-17T00:52:48Z": month out of range)"},
      {"2026-12-00T00:52:48Z", R"(parsing time "2026-12-00T00:52:48Z": day out of range)"},
      {"2026-12-32T00:52:48Z", R"(parsing time "2026-12-32T00:52:48Z": day out of range)"},
      {"2026-04-31T00:52:48Z", R"(parsing time "2026-04-31T00:52:48Z": day out of range)"},
      {"2023-02-29T00:52:48Z", R"(parsing time "2023-02-29T00:52:48Z": day out of range)"},
      {"1900-02-29T00:52:48Z", R"(parsing time "1900-02-29T00:52:48Z": day out of range)"},
      {"2026-12-17T24:00:00Z", R"(parsing time "2026-12-17T24:00:00Z": hour out of range)"},
      {"2026-12-17T00:60:00Z", R"(parsing time "2026-12-17T00:60:00Z": minute out of range)"},
      {"2026-12-17T00:00:60Z", R"(parsing time "2026-12-17T00:00:60Z": second out of range)"},
      {"2026-12-17T00:00:00+24:00",
       R"(parsing time "2026-12-17T00:00:00+24:00": time zone offset hour out of range)"},
      {"2026-12-17T00:00:00-01:60",
       R"(parsing time "2026-12-17T00:00:00-01:60": time zone offset minute out of range)"},
      {"2026-12-17T00:00:00Zjunk",
       R"(parsing time "2026-12-17T00:00:00Zjunk": extra text: "junk")"},
      {"2026-12-17T00:00:00+01:00 ",
       R"(parsing time "2026-12-17T00:00:00+01:00 ": extra text: " ")"},
      {"2026-12-17T00:00:00.1234567891Z",
       R"(parsing time "2026-12-17T00:00:00.1234567891Z": fractional second has more than 9 digits)"},
      {"2026-12-17T00:00:00\xffZ",
       R"(parsing time "2026-12-17T00:00:00\xffZ" as "2006-01-02T15:04:05Z07:00": cannot parse "\xffZ" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Here the message dereferences t, which is valid because it is evaluated only if parsing
    // succeeded against expectation.
    ASSERT_FALSE(t.has_value()) << c.text << " -> " << FormatRFC3339(*t);
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// The nanosecond part counts forward from the floored second, also before 1970: second -1 plus
// 500000000 ns is half a second before the epoch, hence -500000000.
TEST(TimeTest, UnixCarriesNanoseconds) {
  const Time t = Time::Unix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  EXPECT_EQ(t.UnixNano(), 9'999'999'999);
  EXPECT_EQ(Time::Unix(10, 2'500'000'000), Time::Unix(12, 500'000'000));
  EXPECT_EQ(Time::Unix(-1, 500'000'000).UnixNano(), -500'000'000);
}

TEST(TimeTest, Arithmetic) {
  const Time a = Time::Unix(1000, 900'000'000, 3600);
  // 1000.9 s plus 1.5 s: the nanoseconds add up to 1400000000, so one second is carried, giving
  // 1002 and 400000000.
  const Time b = a.Add(1500ms);
  EXPECT_EQ(b.Unix(), 1002);
  EXPECT_EQ(b.Nanosecond(), 400'000'000);
  EXPECT_EQ(b.Offset(), 3600);
  EXPECT_EQ(b.Sub(a), 1500ms);
  EXPECT_EQ(a.Sub(b), -1500ms);
  // The way back needs a borrow, as 400000000 - 500000000 is negative. Since == includes the
  // offset, this also shows that Add keeps it.
  EXPECT_EQ(b.Add(-1500ms), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_FALSE(a.After(a));

  // Equal compares instants; == also compares the zone they are shown in.
  EXPECT_TRUE(a.Equal(a.UTC()));
  EXPECT_NE(a, a.UTC());
  EXPECT_EQ(a.UTC().Offset(), 0);
  EXPECT_EQ(a.In(-7200).Unix(), a.Unix());

  // A difference too large for a duration saturates.
  EXPECT_EQ(Time::Unix(0).Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(Time::Unix(0)), Duration::min());
  // Add does not saturate here, since the seconds have far more range than a Duration; the
  // difference is exactly the maximum and not a clamped value.
  EXPECT_EQ(Time().Add(Duration::max()).Sub(Time()), Duration::max());
}

TEST(TimeTest, SystemClockRoundTrip) {
  const Time t = Time::Unix(1797465168, 123'456'789, 3600);
  const auto tp = t.ToSystem();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(),
            1797465168'123'456'789);
  // A system time point carries no zone, so the offset has to be passed in again for == to hold.
  EXPECT_EQ(Time::FromSystem(tp, 3600), t);
  // Building the time point from -1ns compiles only where the system clock ticks in nanoseconds or
  // finer.
  EXPECT_EQ(Time::FromSystem(std::chrono::system_clock::time_point(-1ns)),
            Time::Unix(-1, 999'999'999));
}

// Sets the process's zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so tzset makes the change take effect.
    tzset();
  }
  ~LocalZone() {
    // A variable that was not set before is removed again rather than left with a value.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Has no value when TZ was unset at construction.
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalZone) {
  // POSIX zone strings count hours west of UTC as positive, so -3:30 means three and a half hours
  // east.
  LocalZone zone("<+0330>-3:30");
  EXPECT_EQ(Time::Unix(0).Local().Offset(), 3 * 3600 + 30 * 60);
  EXPECT_EQ(LogStamp(Time::Unix(0)), "1970/01/01 03:30:00 ");
  // The instant is 12:00:00 UTC. Its own offset of -3600 is ignored, and the 999999999 ns do not
  // round the second up.
  EXPECT_EQ(LogStamp(Time::Unix(1709208000, 999'999'999, -3600)), "2024/02/29 15:30:00 ");
  EXPECT_EQ(Time::Now().Offset(), 3 * 3600 + 30 * 60);
}

TEST(TimeTest, LocalZoneFollowsDaylightSaving) {
  // Central European rules: one hour east in winter and two in summer, from the last Sunday in
  // March to the last Sunday in October.
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The winter and summer instants must get different offsets, so the lookup has to use the
  // instant itself and not the current time.
  EXPECT_EQ(ParseRFC3339("2024-01-15T12:00:00Z")->Local().Offset(), 3600);
  EXPECT_EQ(ParseRFC3339("2024-07-15T12:00:00Z")->Local().Offset(), 7200);
  EXPECT_EQ(LogStamp(*ParseRFC3339("2024-07-15T12:00:00Z")), "2024/07/15 14:00:00 ");
}

// Below one second the text uses a single unit with a fraction. From one minute on, the smaller
// units appear even when zero ("1h0m0s"), and hours are not grouped into days. The minimum has a
// magnitude of 9223372036854775808, one more than a positive int64 can hold.
TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {1ms, "1ms"},
      {300ms, "300ms"},
      {500ms, "500ms"},
      {1'000'001ns, "1.000001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1'000'000'001ns, "1.000000001s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {3min, "3m0s"},
      {65s, "1m5s"},
      {-65s, "-1m5s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1s, "100h0m1s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Digits may be missing on one side of the point, repeated units add up ("1h1h" is 2h), and both
// code points for the micro sign are accepted. Parts of a nanosecond are cut off: 0.000000000001h
// is 3.6 ns and gives 3.
TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.5µs", 1500ns},
      {"1.5\xce\xbcs", 1500ns},  // Greek mu
      {"1.5us", 1500ns},
      {"300ms", 300ms},
      {"-1m5s", -65s},
      {"1.5h", 90min},
      {".5m", 30s},
      {"1.s", 1s},
      {"2ns", 2ns},
      {"1h1h", 2h},
      {"10.000000001s", 10'000'000'001ns},
      // A double is precise to the nanosecond for fractions of an hour.
      {"0.000000000001h", 3ns},
      {"1.00000000000000000000000000001s", 1s},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// A unit runs up to the next digit or point, so the stray blank in "1s " and the second sign in
// "1s-1s" are reported as part of it. Overflow must be caught in the sum as well as in each
// number: twice 9223372036854775808 is 2^64, which would wrap to 0 in 64 bits.
TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"9223372036854775807ns9223372036854775807ns",
       R"(time: invalid duration "9223372036854775807ns9223372036854775807ns")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text << " -> " << FormatDuration(*d);
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// The minimum is the hardest row, because its digits are in range only together with the minus
// sign.
TEST(DurationTest, RoundTrip) {
  const Duration cases[] = {0ns,
                            1ns,
                            1500ns,
                            999'999'999ns,
                            1h + 2min + 3500ms,
                            -65s,
                            123456789012345ns,
                            Duration::max(),
                            Duration::min()};
  for (Duration d : cases) {
    // The temporary string lives until the end of this statement, long enough for the view that
    // ParseDuration takes.
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace zarkel::base

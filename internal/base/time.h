// Wall-clock times and their text forms.
//
// Time is an instant with nanoseconds and the zone offset it is shown in.
// The default Time is the zero time, midnight UTC of January 1 of year 1,
// which stored records use for "never" ("0001-01-01T00:00:00Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zarkel::base {

class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC, shown
  // with the given offset (seconds east of UTC). nsec may be outside
  // [0, 1e9); it is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp, int32_t offset = 0);

  // The current time in the local zone.
  static Time Now();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in UTC, or with another offset.
  Time UTC() const { return In(0); }
  Time In(int32_t offset) const;
  // The same instant shown in the local zone (the offset in force then).
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturates at the duration's limits
  bool Before(Time other) const;
  bool After(Time other) const;
  bool Equal(Time other) const;  // same instant, whatever the offsets

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

  // Civil fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 in the time's own zone ("Z" for offset 0, else "+hh:mm"), with as
// many fraction digits as needed and none for a whole second:
// "2026-12-17T00:52:48.5+01:00", "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);

// Reads RFC 3339 with any number of fraction digits (up to 9), "Z" or a
// numeric offset. The offset is kept.
Result<Time> ParseRFC3339(std::string_view text);

// The log line prefix: local "2006/01/02 15:04:05 " (with the blank).
std::string LogStamp(Time t);

// Duration text as the system writes it: "0s", "500ms", "1.5µs", "45s",
// "3m0s", "1h2m3.5s", "-1m5s".
std::string FormatDuration(Duration d);

// Reads a duration text: an optional sign and one or more decimal numbers
// (fractions allowed) each with a unit ns, us, µs, μs, ms, s, m, h
// ("1m5s", "1.5h", "-300ms"). "0" alone is allowed. Errors say
// `time: invalid duration "x"` and similar.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace zarkel::base

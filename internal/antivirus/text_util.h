// Small readers of the tools' texts shared inside the package.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace zarkel::antivirus {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The traditional Unix date "Mon Jan _2 15:04:05 2006" (day padded with a
// blank or not) in the local zone; zero when it does not read.
base::Time ParseANSIC(std::string_view text);

// "2006-01-02 15:04:05 -0700" (the blank before the offset present or not)
// with a fraction of exactly `fraction` digits after the seconds (0: none);
// zero when it does not read.
base::Time ParseZoned(std::string_view text, int fraction);

}  // namespace zarkel::antivirus

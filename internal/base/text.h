// The system's text forms: quoting, sizes and tab-aligned tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarkel::base {

// A text in double quotes with Go's escapes (the %q of every message):
// backslash before " and \, \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// code points that are not printable; printable non-ASCII characters stay
// as they are.
std::string Quote(std::string_view s);

// A byte count in steps of 1024: "%d B" under 1024, else "%.1f %cB" with
// K, M, G, T, P, E. The unit comes from the whole-number quotient, so
// 1,048,575 is "1024.0 KB" and 1,048,576 is "1.0 MB".
std::string HumanSize(uint64_t n);

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Aligns tab-separated cells into columns as the command line prints its
// tables (minimum width 0, tab width 4, padding 2, blanks): a cell that ends
// in a tab is padded to its column's width plus 2; the last cell of a line
// is written as it is. Consecutive lines that have a cell in a column form
// one block of that column. Widths count characters, not bytes.
std::string Tabulate(std::string_view text);

// Whether s is valid UTF-8; and s with every invalid sequence replaced by
// U+FFFD (as the JSON reader and writer do).
bool ValidUTF8(std::string_view s);
std::string ToValidUTF8(std::string_view s);

// ASCII-only case-insensitive comparison of whole texts (Go's EqualFold for
// the key names records use).
bool EqualFold(std::string_view a, std::string_view b);

// ASCII white space: blank, \t, \n, \v, \f, \r.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// s with the ASCII capitals in lower case.
std::string ToLower(std::string_view s);

}  // namespace zarkel::base

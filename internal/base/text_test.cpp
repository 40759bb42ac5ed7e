#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zarkel::base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII stays as it is, whatever its length.
      {"Grüße, 東京 ☃ 😀 µs", R"("Grüße, 東京 ☃ 😀 µs")"},
      {"\xef\xbf\xbd", R"("�")"},  // a real U+FFFD
      // C1 controls, spaces other than the ASCII one, format characters.
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       R"("a\u00a0b\u3000c")"},
      {"\xc2\xad\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xae\xef\xbb\xbf",
       R"("\u00ad\u200b\u200f\u2028\u202e\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Private use, noncharacters.
      {"\xee\x80\x80\xef\xbf\xbe\xef\xbf\xbf", R"("\ue000\ufffe\uffff")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      // Invalid UTF-8: every byte that starts no valid sequence.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82"
       "b",
       R"("a\xe2\x82b")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\xe2\x82\xac", R"("\x80€")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, HumanSize) {
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 + 51, "10.0 KB"},
      {10 * 1024 + 52, "10.1 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5ULL << 30, "5.0 GB"},
      {3ULL << 40, "3.0 TB"},
      {1ULL << 50, "1.0 PB"},
      {1ULL << 60, "1.0 EB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

TEST(TextTest, Tabulate) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"no tabs", "one\ntwo\n", "one\ntwo\n"},
      {"columns", "a\tb\tc\naaa\tb\n", "a    b  c\naaa  b\n"},
      {"header", "ID\tNAME\tSTATUS\n1\tlaptop\tonline\n22\tphone\toffline\n",
       "ID  NAME    STATUS\n1   laptop  online\n22  phone   offline\n"},
      // A line without a tab ends every block: the lines after it are
      // aligned among themselves.
      {"broken block", "a\tb\n\nlonger\tb\nx\ty\n", "a  b\n\nlonger  b\nx       y\n"},
      {"text line breaks block", "aaaa\tb\ntitle\nc\td\n", "aaaa  b\ntitle\nc  d\n"},
      // A line with fewer cells ends the blocks of the columns it lacks.
      {"nested blocks", "a\tbbbbb\tc\nd\te\nf\tg\th\n", "a  bbbbb  c\nd  e\nf  g  h\n"},
      // Empty cells are padded too; a line ending in a tab has an empty last cell.
      {"empty cells", "\tx\n\t\ty\nab\t\n", "    x\n      y\nab  \n"},
      {"empty column", "\t\tz\n", "    z\n"},
      // Widths count characters, not bytes.
      {"multi-byte", "ä\tb\nxyz\tb\n東京\tc\n", "ä    b\nxyz  b\n東京   c\n"},
      // Invalid bytes count one each.
      {"invalid bytes", "\xe2\x82\tb\nabc\tb\n", "\xe2\x82   b\nabc  b\n"},
      // The last line keeps having no newline; a trailing tab with nothing
      // after it makes no cell.
      {"no final newline", "a\tb\nccc\td", "a    b\nccc  d"},
      {"trailing tab", "a\tb\nccc\t", "a  b\nccc"},
      // Vertical tab separates cells too; form feed ends a line and all
      // blocks before it.
      {"vertical tab", "a\vb\nccc\vd\n", "a    b\nccc  d\n"},
      {"form feed", "a\tb\fccc\td\n", "a  b\nccc  d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tabulate(c.in), c.want) << c.name;
}

TEST(TextTest, UTF8) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  } cases[] = {
      {"", true, ""},
      {"ascii", true, "ascii"},
      {"é€😀", true, "é€😀"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},                  // U+10FFFF
      {"\xed\x9f\xbf\xee\x80\x80", true, "\xed\x9f\xbf\xee\x80\x80"},  // around the surrogates
      {"a\xff"
       "b",
       false, "a\uFFFDb"},
      {"\x80\x80", false, "\uFFFD\uFFFD"},
      {"\xe2\x82", false, "\uFFFD\uFFFD"},  // cut short
      {"\xe2\x82"
       "a",
       false, "\uFFFD\uFFFDa"},
      {"\xc0\x80", false, "\uFFFD\uFFFD"},            // overlong NUL
      {"\xe0\x80\xaf", false, "\uFFFD\uFFFD\uFFFD"},  // overlong "/"
      {"\xf0\x80\x80\xaf", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf5\x80", false, "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
  }
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("PublicKey", "publickey"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("a-B_1", "A-b_1"));
  EXPECT_FALSE(EqualFold("key", "keys"));
  EXPECT_FALSE(EqualFold("key", "kez"));
  // '@' and '`' sit next to the letters but are no case of them.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("[", "{"));
}

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rword  word\r\n"), "word  word");
  EXPECT_EQ(TrimSpace("word"), "word");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

TEST(TextTest, Join) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({""}, ","), "");
  EXPECT_EQ(Join({"a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(Join({"ip", "route", "add"}, " "), "ip route add");
}

}  // namespace
}  // namespace zarkel::base

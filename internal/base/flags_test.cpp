/*
 * Runs a FlagSet over argument lists in memory and checks the bound variables, the leftover
 * arguments and the exact text written. Output goes through a callback into a string, so the tests
 * see each message without touching standard error. Most tests build a fresh Fixture for each
 * command line, because parsed values and printed text stay in it. Refusals and help both come
 * back as errors, told apart by the code in FlagExit.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarkel::base {
namespace {

// A flag set like a command's, writing into `printed`.
struct Fixture {
  // Declared before fs, whose callback appends to it, so it is built first and destroyed last.
  std::string printed;
  FlagSet fs{"up", [this](std::string_view s) { printed += s; }};
  std::string name;
  // Starts unlike its registered default of false, as mtu's 7 differs from 0, so a registration
  // that failed to write the default would show.
  bool verbose = true;
  int mtu = 7;
  uint64_t limit = 0;
  Fixture() {
    fs.String(&name, "name", "", "device name");
    fs.Bool(&verbose, "verbose", false, "verbose logging");
    fs.Int(&mtu, "mtu", 0, "interface MTU");
    fs.Uint(&limit, "limit", 0, "a limit");
  }
};

TEST(FlagsTest, RegisteringWritesDefaults) {
  Fixture f;
  EXPECT_FALSE(f.verbose);
  EXPECT_EQ(f.mtu, 0);
}

TEST(FlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool verbose;
    int mtu;
    uint64_t limit;
    std::vector<std::string> rest;
  };
  // The integer rows follow the base prefix: "010" is octal and gives 8, "0b101" gives 5, and
  // "-1_000" shows a sign and digit separators accepted. In the row with -verbose twice, T sets
  // true and the later 0 wins. A switch never takes the next argument, so "word" stays positional.
  // A lone "--" is dropped from the rest, while a lone "-" is kept.
  const Case cases[] = {
      {{"-name", "x", "rest"}, "x", false, 0, 0, {"rest"}},
      {{"--name=a=b"}, "a=b", false, 0, 0, {}},
      {{"--name", "-v"}, "-v", false, 0, 0, {}},  // a value may begin with a dash
      {{"-verbose", "word"}, "", true, 0, 0, {"word"}},
      {{"--verbose=false", "-mtu=1400"}, "", false, 1400, 0, {}},
      {{"-verbose=T", "-verbose=0"}, "", false, 0, 0, {}},
      {{"-mtu", "0x10"}, "", false, 16, 0, {}},
      {{"-mtu", "010"}, "", false, 8, 0, {}},
      {{"-mtu", "0b101"}, "", false, 5, 0, {}},
      {{"-mtu", "0o17"}, "", false, 15, 0, {}},
      {{"-mtu", "-1_000"}, "", false, -1000, 0, {}},
      {{"-limit", "18446744073709551615"}, "", false, 0, UINT64_MAX, {}},
      {{"--", "-verbose"}, "", false, 0, 0, {"-verbose"}},
      {{"-", "-verbose"}, "", false, 0, 0, {"-", "-verbose"}},
      {{"restore", "--name", "x"}, "", false, 0, 0, {"restore", "--name", "x"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto rest = f.fs.Parse(c.args);
    ASSERT_TRUE(rest) << c.args[0] << ": " << rest.error();
    EXPECT_EQ(f.name, c.name) << c.args[0];
    EXPECT_EQ(f.verbose, c.verbose) << c.args[0];
    EXPECT_EQ(f.mtu, c.mtu) << c.args[0];
    EXPECT_EQ(f.limit, c.limit) << c.args[0];
    EXPECT_EQ(*rest, c.rest) << c.args[0];
    // An accepted command line must write nothing at all.
    EXPECT_EQ(f.printed, "");
  }
}

TEST(FlagsTest, RefusedCommandLinesPrintTheErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Messages name a known flag with one dash even when two were typed, but bad syntax is quoted as
  // given. 4294967296 is 2^32, too large for an int, and 18446744073709551616 is one past
  // UINT64_MAX; both are range errors, whereas a minus sign on an unsigned flag is a parse error.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--mtu"}, "flag needs an argument: -mtu"},
      {{"-mtu", "abc"}, R"(invalid value "abc" for flag -mtu: parse error)"},
      {{"-mtu=1_"}, R"(invalid value "1_" for flag -mtu: parse error)"},
      {{"-mtu=0x"}, R"(invalid value "0x" for flag -mtu: parse error)"},
      {{"-mtu", "4294967296"}, R"(invalid value "4294967296" for flag -mtu: value out of range)"},
      {{"-limit=-1"}, R"(invalid value "-1" for flag -limit: parse error)"},
      {{"-limit=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -limit: value out of range)"},
      {{"-verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto rest = f.fs.Parse(c.args);
    ASSERT_FALSE(rest) << c.line;
    const FlagExit* exit = As<FlagExit>(rest.error());
    // Stops here on null, since the next line dereferences exit.
    ASSERT_NE(exit, nullptr) << c.line;
    EXPECT_EQ(exit->code, 2);
    // Whole-string equality also proves that the error line comes first and the usage is written
    // just once.
    EXPECT_EQ(f.printed, c.line + "\n" + f.fs.Usage());
  }
}

TEST(FlagsTest, HelpPrintsUsageAlone) {
  for (std::string help : {"-h", "--h", "-help", "--help"}) {
    Fixture f;
    // The undefined flag after help must never be reached; otherwise the code would be 2 and an
    // error line would precede the usage.
    std::vector<std::string> args = {help, "-nope"};
    auto rest = f.fs.Parse(args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(As<FlagExit>(rest.error())->code, 0) << help;
    EXPECT_EQ(f.printed, f.fs.Usage());
  }
}

TEST(FlagsTest, UsageListsFlagsByNameWithKindsAndDefaults) {
  std::string printed;
  FlagSet fs("exit", [&](std::string_view s) { printed += s; });
  std::string addr, empty;
  bool on = false, off = false;
  int n = 0;
  uint64_t u = 0;
  fs.String(&addr, "local-api", "127.0.0.1:41821", "local API address");
  fs.Bool(&on, "zoom", true, "switch on");
  fs.Bool(&off, "b", false, "one letter");
  fs.Int(&n, "count", -3, "how many");
  fs.Uint(&u, "a-size", 0, "zero default");
  fs.String(&empty, "empty", "", "first line\nsecond line");
  // Registration order differs from the expected name order. Defaults of 0, false and "" are left
  // out, string defaults are quoted, and switches show no type word. The one-letter switch keeps
  // its help on the same line, and each line of a multi-line help is indented anew.
  EXPECT_EQ(fs.Usage(),
            "Usage of exit:\n"
            "  -a-size uint\n    \tzero default\n"
            "  -b\tone letter\n"
            "  -count int\n    \thow many (default -3)\n"
            "  -empty string\n    \tfirst line\n    \tsecond line\n"
            "  -local-api string\n    \tlocal API address (default \"127.0.0.1:41821\")\n"
            "  -zoom\n    \tswitch on (default true)\n");
}

TEST(FlagsTest, FuncFlagsTakeEveryValueAndRefuseWithTheirError) {
  std::string printed;
  FlagSet fs("fake", [&](std::string_view s) { printed += s; });
  std::vector<std::string> seen;
  fs.Func("account", "EMAIL:PASSWORD, repeatable", [&](std::string_view v) -> Error {
    if (v.find(':') == std::string_view::npos) return NewError("want EMAIL:PASSWORD");
    seen.emplace_back(v);
    // An empty Error accepts the value.
    return {};
  });
  std::vector<std::string> args = {"--account", "a@x:1", "-account=b@x:2", "rest"};
  auto rest = fs.Parse(args);
  ASSERT_TRUE(rest) << rest.error();
  // Both spellings, separate argument and "=", reach the callback in command-line order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a@x:1", "b@x:2"}));
  EXPECT_EQ(*rest, std::vector<std::string>{"rest"});
  EXPECT_EQ(fs.Usage(), "Usage of fake:\n  -account value\n    \tEMAIL:PASSWORD, repeatable\n");

  std::vector<std::string> bad = {"--account", "nobody"};
  auto refused = fs.Parse(bad);
  ASSERT_FALSE(refused);
  ASSERT_NE(As<FlagExit>(refused.error()), nullptr);
  EXPECT_EQ(As<FlagExit>(refused.error())->code, 2);
  // Matching from the start works only because the earlier successful Parse and the Usage call
  // wrote nothing to printed.
  EXPECT_TRUE(
      printed.starts_with("invalid value \"nobody\" for flag -account: want EMAIL:PASSWORD\n"));
}

}  // namespace
}  // namespace zarkel::base

/*
 * Pins down how FlagSet reads a command line and what it prints, then the layout of the program's
 * usage text. Most tests build a Fixture, whose flag set stores values in its fields and appends
 * messages to a string, so both can be compared after one call of Parse. Accepted lines must print
 * nothing, refused ones must print one error line followed by the usage, and help must print the
 * usage alone. The outcome of the last two is told apart by the exit code in FlagExit.
 */
#include "cmd/zarkel/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

// A flag set like a command's, writing into `printed`.
struct Fixture {
  std::string printed;
  // The function keeps the address of this Fixture, so a Fixture must not be copied or moved once
  // made.
  FlagSet fs{"up", [this](std::string_view s) { printed += s; }};
  std::string name;
  // This and mtu start with values other than their flags' defaults, so that a test can see
  // registration overwrite them.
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

// Besides the values, the cases fix where parsing stops. "--" is consumed and what follows is
// returned untouched, while "-" or a word such as "restore" stops it and is itself returned.
// parseArgs depends on this to find flags after a word.
TEST(FlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool verbose;
    int mtu;
    uint64_t limit;
    std::vector<std::string> rest;
  };
  // Prefixes choose the base of a number: "0x10" is 16, "010" is 8 in octal, "0b101" is 5 and
  // "0o17" is 15. An underscore between digits is ignored, and of a flag given twice the last
  // value stays. The messages below use the first argument, so each case needs at least one.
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
    // A new Fixture for each case keeps values from carrying over to the next.
    Fixture f;
    auto rest = f.fs.Parse(c.args);
    ASSERT_TRUE(rest) << c.args[0] << ": " << rest.error();
    EXPECT_EQ(f.name, c.name) << c.args[0];
    EXPECT_EQ(f.verbose, c.verbose) << c.args[0];
    EXPECT_EQ(f.mtu, c.mtu) << c.args[0];
    EXPECT_EQ(f.limit, c.limit) << c.args[0];
    EXPECT_EQ(*rest, c.rest) << c.args[0];
    EXPECT_EQ(f.printed, "");
  }
}

TEST(FlagsTest, RefusedCommandLinesPrintTheErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // A value that is no number and one that does not fit get different messages. 4294967296 is 2 to
  // the power 32, too large for an int of 32 bits, and 18446744073709551616 is one above
  // UINT64_MAX. A minus sign for an unsigned flag is a parse error. Flags are named with one dash
  // however they were typed.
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
    const FlagExit* exit = base::As<FlagExit>(rest.error());
    ASSERT_NE(exit, nullptr) << c.line;
    EXPECT_EQ(exit->code, 2);
    // The whole text is compared, so nothing may come before the error line or after the usage.
    EXPECT_EQ(f.printed, c.line + "\n" + f.fs.Usage());
  }
}

TEST(FlagsTest, HelpPrintsUsageAlone) {
  for (std::string help : {"-h", "--h", "-help", "--help"}) {
    Fixture f;
    // The undefined flag after the help flag must not be reported, which shows that parsing ends
    // at the help flag with exit code 0.
    std::vector<std::string> args = {help, "-nope"};
    auto rest = f.fs.Parse(args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(base::As<FlagExit>(rest.error())->code, 0) << help;
    EXPECT_EQ(f.printed, f.fs.Usage());
  }
}

// The flags are registered out of order and must come out sorted by name. Zero, false and empty
// defaults are not shown, a switch has no kind after its name, a flag of one letter shares a line
// with its text, and each line of a longer description is indented.
TEST(FlagsTest, UsageListsFlagsByNameWithKindsAndDefaults) {
  std::string printed;
  FlagSet fs("exit", [&](std::string_view s) { printed += s; });
  std::string addr, empty;
  bool on = false, off = false;
  int n = 0;
  uint64_t u = 0;
  localAPIFlag(fs, &addr);
  fs.Bool(&on, "zoom", true, "switch on");
  fs.Bool(&off, "b", false, "one letter");
  fs.Int(&n, "count", -3, "how many");
  fs.Uint(&u, "a-size", 0, "zero default");
  fs.String(&empty, "empty", "", "first line\nsecond line");
  EXPECT_EQ(fs.Usage(),
            "Usage of exit:\n"
            "  -a-size uint\n    \tzero default\n"
            "  -b\tone letter\n"
            "  -count int\n    \thow many (default -3)\n"
            "  -empty string\n    \tfirst line\n    \tsecond line\n"
            "  -local-api string\n    \tlocal API address (default \"127.0.0.1:41821\")\n"
            "  -zoom\n    \tswitch on (default true)\n");
}

TEST(UsageTest, ColumnsAndStateFolder) {
  setenv("ZARKEL_STATE_DIR", "/srv/vrin state", 1);
  std::string text = usageText();
  // Removed as soon as the text is made, so that a failed check below cannot leave the variable
  // set for other tests.
  unsetenv("ZARKEL_STATE_DIR");
  EXPECT_TRUE(text.starts_with("VELDOR Vrin client\n\nUsage:\n"));
  // Arguments of up and login in column 18, descriptions in column 60, a
  // longer synopsis followed by three blanks.
  EXPECT_NE(text.find("\n  zarkel up      [--server URL --email E --name NAME]      connect "
                      "(logs in first when credentials are given)\n"),
            std::string::npos);
  // "  zarkel down" is 13 characters long, so 59 - 13 = 46 blanks bring the description to column
  // 60.
  EXPECT_NE(
      text.find("\n  zarkel down" + std::string(59 - 13, ' ') + "disconnect, keep the identity\n"),
      std::string::npos);
  EXPECT_NE(text.find("\n  zarkel login   --server URL --email E [--password P] [--name NAME]   "
                      "register with your VELDOR Vrin account\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  zarkel version\n"), std::string::npos);
  EXPECT_EQ(text.find("antivirus"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("\n\nCommon flags: --state-dir DIR (default: /srv/vrin state), "
                     "--local-api ADDR, --verbose\n"));
}

}  // namespace
}  // namespace zarkel::cli

// scripts/demo as the README runs it (on the programs of this build): two
// devices log in, see each other connected and, in namespaces, ping across
// the private network; everything the demo made is gone afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "cmd/zarkel/child_process_test.h"
#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/process.h"
#include "testing/netns/netns.h"

namespace zarkel::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both environment variables must be set, because a std::string cannot be made from a null
// pointer. The caller's flags go after the fixed ones.
std::vector<std::string> demo(std::vector<std::string> flags) {
  std::vector<std::string> argv = {std::string(std::getenv("ZARKEL_SOURCE_DIR")) + "/scripts/demo",
                                   "--no-build", "--bin", std::getenv("ZARKEL_BINARY_DIR")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// Collects only names of the demo's own form, such as "zkd12-alpha", so other namespaces on the
// machine do not matter. The multiline option lets "^" match at the start of each line of the
// listing, and the set makes its order irrelevant.
std::set<std::string> demoNamespaces() {
  auto r = base::SystemRunner().Run(base::Context::Background(), {.argv = {"ip", "netns", "list"}});
  std::set<std::string> names;
  std::regex name(R"(^(zkd[0-9]+-[a-z]+))", std::regex::multiline);
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), name), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The part of the output from "== <device>: zarkel status" to the next
// "==" line.
std::string statusOf(const std::string& out, const std::string& device) {
  size_t at = out.find("== " + device + ": zarkel status\n");
  if (at == std::string::npos) return "";
  // The search starts within the header line, so it finds the next "==" line and not this one.
  // Without another such line the part runs to the end of the output. A device without a header
  // gives an empty string, which then fails the matchers.
  size_t end = out.find("\n==", at + 3);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Checks the link from both ends: alpha's status must list beta as connected and beta's must list
// alpha. The "\n" before a name ties it to the start of a table row, so a mention elsewhere does
// not count.
void expectBothConnected(const std::string& out) {
  std::string alpha = statusOf(out, "alpha"), beta = statusOf(out, "beta");
  EXPECT_THAT(alpha, ContainsRegex("— connected — alpha \\(100\\.64\\.0\\.[0-9]+\\)")) << out;
  EXPECT_THAT(alpha, ContainsRegex("\nbeta +100\\.64\\.0\\.[0-9]+ +linux +connected +")) << out;
  EXPECT_THAT(beta, ContainsRegex("\nalpha +100\\.64\\.0\\.[0-9]+ +linux +connected +")) << out;
  EXPECT_THAT(out, HasSubstr("\n== demo finished: alpha and beta are connected\n"));
}

// Runs the demo to its end, with 120 seconds as the limit for the whole script. EXPECT is used
// because the ASSERT macros need a function that returns void; the output is returned even after a
// failure.
std::string run(std::vector<std::string> flags) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto r = base::SystemRunner().Run(ctx, {.argv = demo(std::move(flags)), .combine_output = true});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

TEST(DemoTest, Namespaces) {
  if (std::string why = zarkel::testing::NetnsUnavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Namespaces that existed before the run do not fail the test; only a difference after it does.
  std::set<std::string> before = demoNamespaces();
  std::string out = run({});
  EXPECT_THAT(out, HasSubstr("== network namespaces: "));
  EXPECT_THAT(out, ContainsRegex("alpha: ping beta \\(100\\.64\\.0\\.[0-9]+\\)"));
  // Three replies at least: echoes held back until the first handshake
  // completes come back together, so ping may count more before it stops.
  EXPECT_THAT(out, ContainsRegex("[0-9]+ packets transmitted, ([3-9]|[1-9][0-9]+) received"));
  expectBothConnected(out);
  EXPECT_EQ(demoNamespaces(), before);
}

// Needs no namespaces, so unlike the test above it is never skipped.
TEST(DemoTest, Userspace) {
  std::string out = run({"--userspace"});
  EXPECT_THAT(out, HasSubstr("== userspace mode: both devices on loopback"));
  EXPECT_THAT(out, HasSubstr("interface: userspace"));
  expectBothConnected(out);
}

// With --stay the demo waits once both devices are up, which gives the test a known moment to
// interrupt it.
TEST(DemoTest, InterruptCleansUp) {
  testing::ChildProcess d(demo({"--userspace", "--stay"}));
  // The steps below read the folder and the addresses from the output, so they have to wait for
  // this prompt, and the test stops here if it does not come.
  ASSERT_TRUE(d.WaitOutput("press Ctrl+C", 60s)) << d.Output();
  std::string out = d.Output();
  std::smatch m;
  // The match refers to positions inside the searched string, so the output is first copied into
  // out, which outlives m.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("state and logs in (\\S+) ")));
  std::string work = m[1];
  // Proves that the folder was there, without which its absence at the end would say nothing.
  ASSERT_TRUE(std::filesystem::exists(work));
  std::vector<std::string> apis;
  std::regex api("local API (127\\.0\\.0\\.1:[0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), api), end; it != end; ++it) {
    apis.push_back((*it)[1]);
  }
  // One address for each device. With an empty list the loop at the end would pass without
  // checking anything.
  ASSERT_EQ(apis.size(), 2u);

  d.Signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, which is how a shell reports a program ended by that
  // signal.
  EXPECT_EQ(d.Wait(30s), 130) << d.Output();
  EXPECT_THAT(d.Output(), HasSubstr("demo: interrupted, cleaning up"));
  EXPECT_FALSE(std::filesystem::exists(work));
  for (const auto& a : apis) {
    // A connection that succeeds here means that a device's process outlived the demo.
    auto fd = base::DialTCP(base::Context::Background(), a);
    EXPECT_FALSE(fd) << a << " still answers";
    if (fd) close(*fd);
  }
}

}  // namespace
}  // namespace zarkel::cli

// The Linux layer against recorded `ip` answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/netcfg/fake_runner.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {
namespace {

using ::testing::ElementsAre;

// Runs the Linux backend against a fake runner that replies with recorded answers, so no tool
// changes the host. Both tests are tables: each row gets its own runner and backend, then the
// commands issued and the resulting error text or route are compared exactly. The rows share the
// fixture's interface list and temporary folder. A command without a registered answer fails, and
// several rows rely on that to show which failures the backend ignores.
const Answer kExists = Exit1("RTNETLINK answers: File exists\n");

// In the order halfRoutes issues them: the IPv4 halves, then refuseIPv6. The cases pick the first
// two by index to give them answers, so the order here matters. The IPv6 pair gets no answer
// anywhere and therefore fails, which refuseIPv6 ignores.
const Argv kHalfAdd[] = {
    {"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "utun5"},
    {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "utun5"},
    {"ip", "-6", "route", "add", "unreachable", "::/1"},
    {"ip", "-6", "route", "add", "unreachable", "8000::/1"},
};
// No case registers an answer for these, so each deletion fails and a teardown has to carry on
// regardless.
const Argv kHalfDelete[] = {
    {"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "utun5"},
    {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "utun5"},
    {"ip", "-6", "route", "del", "unreachable", "::/1"},
    {"ip", "-6", "route", "del", "unreachable", "8000::/1"},
};

class LinuxTest : public ::testing::Test {
 protected:
  const base::Context ctx_;
  // Index 2 turns into "eth0" in the expected host routes. Index 77 and the name "br7" are absent
  // on purpose: the failure cases look them up.
  FakeInterfaces ifaces_{{{"eth0", 2}, {"utun3", 12}, {"utun5", 14}}};
  TempDir tmp_;
};

TEST_F(LinuxTest, CommandsAndResults) {
  // An exit address goes on as a /32, unlike Apply's whole prefix, so the kernel adds no wider
  // network route along with it.
  const Argv addr_exit = {"ip", "address", "replace", "10.64.0.2/32", "dev", "utun5"};
  const Argv link_exit = {"ip", "link", "set", "dev", "utun5", "mtu", "1280", "up"};
  const Argv host_add_gw = {"ip",  "route",       "add", "203.0.113.9/32",
                            "via", "192.168.1.1", "dev", "eth0"};
  // Also left without an answer: RemoveExit reports this failure, while an undo after a failed
  // ApplyExit still returns the error that started it.
  const Argv host_del_gw = {"ip",  "route",       "del", "203.0.113.9/32",
                            "via", "192.168.1.1", "dev", "eth0"};
  const Route gw{2, A("192.168.1.1")};
  // Nothing creates the "gone" folder, so opening the file fails. Cases without DNS servers use
  // the same path and still expect success, so the backend must not need the file for them.
  const std::string resolv = tmp_.path() + "/gone/resolv.conf";
  const std::string kDNSFailure = "open " + resolv + ": no such file or directory";
  struct Case {
    std::string name;
    std::vector<std::pair<Argv, Answer>> answers;  // others exit 1
    std::function<base::Error(Network&, const base::Context&)> op;
    // The complete list in order: an extra, missing or swapped command fails the case, and an
    // empty list means that nothing may run.
    std::vector<Argv> calls;
    std::string err;  // empty: success
  };
  const std::vector<Case> cases = {
      {"apply: the whole prefix (the kernel routes its network), then MTU and up",
       {{{"ip", "address", "replace", "10.42.0.7/16", "dev", "utun3"}, {}},
        {{"ip", "link", "set", "dev", "utun3", "mtu", "1280", "up"}, {}}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 1280); },
       {{"ip", "address", "replace", "10.42.0.7/16", "dev", "utun3"},
        {"ip", "link", "set", "dev", "utun3", "mtu", "1280", "up"}},
       ""},
      {"apply without MTU; a failing address stops it",
       {{{"ip", "address", "replace", "10.42.0.7/16", "dev", "utun3"},
         Exit1("Cannot find device \"utun3\"\n")}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 0); },
       {{"ip", "address", "replace", "10.42.0.7/16", "dev", "utun3"}},
       "ip address replace 10.42.0.7/16 dev utun3: exit status 1: Cannot find device \"utun3\""},
      {"host routes of either family",
       {{{"ip", "route", "add", "100.64.1.2/32", "dev", "utun3"}, {}},
        {{"ip", "route", "del", "fd7a::2/128", "dev", "utun3"}, {}}},
       [](Network& n, auto& c) -> base::Error {
         if (auto err = n.AddHostRoute(c, "utun3", A("100.64.1.2"))) return err;
         return n.RemoveHostRoute(c, "utun3", A("fd7a::2"));
       },
       {{"ip", "route", "add", "100.64.1.2/32", "dev", "utun3"},
        {"ip", "route", "del", "fd7a::2/128", "dev", "utun3"}},
       ""},
      {"exit: address alone, host route by gateway, halves",
       {{addr_exit, {}}, {link_exit, {}}, {host_add_gw, {}}, {kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat({{addr_exit, link_exit, host_add_gw}, Halves(kHalfAdd)}),
       ""},
      {"exit a second time: existing routes are tolerated",
       {{addr_exit, {}},
        {link_exit, {}},
        {host_add_gw, kExists},
        {kHalfAdd[0], kExists},
        {kHalfAdd[1], kExists}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat({{addr_exit, link_exit, host_add_gw}, Halves(kHalfAdd)}),
       ""},
      {"exit on the local link",
       {{addr_exit, {}},
        {link_exit, {}},
        {{"ip", "route", "add", "203.0.113.9/32", "dev", "eth0"}, {}},
        {kHalfAdd[0], {}},
        {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) {
         // An invalid gateway means the server is on eth0's own link, so hostRoute leaves out the
         // "via" pair.
         return n.ApplyExit(c, Exit({2, {}}));
       },
       Concat({{addr_exit, link_exit, {"ip", "route", "add", "203.0.113.9/32", "dev", "eth0"}},
               Halves(kHalfAdd)}),
       ""},
      {"exit: a failing half route undoes the exit and is reported",
       {{addr_exit, {}},
        {link_exit, {}},
        {host_add_gw, {}},
        {kHalfAdd[0], Exit1("Error: Device for nexthop is not up.\n")}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat(
           {{addr_exit, link_exit, host_add_gw, kHalfAdd[0]}, Halves(kHalfDelete), {host_del_gw}}),
       "ip -4 route add 0.0.0.0/1 dev utun5: exit status 1: Error: Device for nexthop is not up."},
      // The system's resolver file cannot be written (its folder is gone).
      {"exit: a failing DNS change undoes the exit and is reported",
       {{addr_exit, {}}, {link_exit, {}}, {host_add_gw, {}}, {kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) {
         // DNS comes last in ApplyExit, so all routes are in place when it fails and the undo has
         // to go through every one of them.
         ExitConfig x = Exit(gw);
         x.DNS = {A("10.64.0.1")};
         return n.ApplyExit(c, x);
       },
       Concat({{addr_exit, link_exit, host_add_gw},
               Halves(kHalfAdd),
               Halves(kHalfDelete),
               {host_del_gw}}),
       kDNSFailure},
      {"via: a failing DNS change undoes the via and is reported",
       {{kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) {
         // On Linux scopedDefault runs no tool and a via has no server host route, so just the
         // half routes show up in the calls.
         return n.ApplyVia(c, {.Interface = "utun5", .DNS = {A("100.64.0.3")}, .Via = gw});
       },
       Concat({Halves(kHalfAdd), Halves(kHalfDelete)}),
       kDNSFailure},
      {"remove exit with nothing applied reports only the host route",
       {},
       [&](Network& n, auto& c) { return n.RemoveExit(c, Exit(gw)); },
       Concat({Halves(kHalfDelete), {host_del_gw}}),
       "ip route del 203.0.113.9/32 via 192.168.1.1 dev eth0: exit status 1: fake: no answer"},
      {"via: the physical default route already serves bound sockets",
       {{kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) -> base::Error {
         // RemoveVia succeeds although its deletions get exit status 1, because halfRoutes reports
         // failures for additions only.
         if (auto err = n.ApplyVia(c, {.Interface = "utun5", .Via = gw})) return err;
         return n.RemoveVia(c, {.Interface = "utun5", .Via = gw});
       },
       Concat({Halves(kHalfAdd), Halves(kHalfDelete)}),
       ""},
      {"via: an unknown physical interface stops it",
       {},
       [&](Network& n, auto& c) {
         // NameOf fails for index 77 in scopedDefault, which comes before the half routes, hence
         // no calls at all.
         return n.ApplyVia(c, {.Interface = "utun5", .Via = {77, {}}});
       },
       {},
       "route ip+net: no such network interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the backend, which holds a pointer to it, so it is destroyed after it. A new
    // one for each case keeps calls and answers from leaking into the next.
    FakeRunner runner;
    for (const auto& [argv, answer] : c.answers) runner.On(argv, answer);
    auto net = NewLinux({.runner = &runner,
                         .interfaces = &ifaces_,
                         .backup_dir = tmp_.path(),
                         .resolv_conf = resolv});
    base::Error err = c.op(*net, ctx_);
    EXPECT_EQ(runner.calls, c.calls);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// Covers how BestRoute turns the JSON of `ip` into a Route, and which of its error texts each kind
// of bad answer leads to.
TEST_F(LinuxTest, BestRouteReadsIPJSON) {
  struct Case {
    std::string name;
    Answer answer;
    // Compared only when err is empty; the failing rows leave it at its default.
    Route want;
    std::string err;
  };
  // An empty array or a missing "dev" counts as "no route", while malformed JSON or a field of the
  // wrong type is "unreadable" and quotes the trimmed answer. The bad gateway is paired with the
  // known eth0, so only the gateway can cause that error.
  const std::vector<Case> cases = {
      {"gateway and device",
       Output(R"([{"dst":"1.1.1.1","gateway":"192.168.1.1","dev":"eth0","prefsrc":"192.168.1.5",)"
              R"("flags":[],"uid":0,"cache":[]}])"
              "\n"),
       {2, A("192.168.1.1")},
       ""},
      {"on the link: no gateway",
       Output(R"([{"dst":"1.1.1.1","dev":"eth0","prefsrc":"1.1.1.2","flags":[],"uid":0}])"),
       {2, {}},
       ""},
      {"no device", Output(R"([{"dst":"1.1.1.1","type":"blackhole"}])"), {}, "no route to 1.1.1.1"},
      {"no route at all", Output("[]"), {}, "no route to 1.1.1.1"},
      {"not JSON",
       Output("1.1.1.1 via 192.168.1.1 dev eth0\n"),
       {},
       "route get 1.1.1.1: unreadable answer of ip: 1.1.1.1 via 192.168.1.1 dev eth0"},
      {"unreadable gateway",
       Output(R"([{"gateway":"link#4","dev":"eth0"}])"),
       {},
       R"(route get 1.1.1.1: unreadable answer of ip: [{"gateway":"link#4","dev":"eth0"}])"},
      {"device of the wrong type",
       Output(R"([{"dev":7}])"),
       {},
       R"(route get 1.1.1.1: unreadable answer of ip: [{"dev":7}])"},
      {"tool failure carries its words",
       Exit1("RTNETLINK answers: Network is unreachable\n"),
       {},
       "route get 1.1.1.1: exit status 1: RTNETLINK answers: Network is unreachable"},
      {"a device the system does not know",
       Output(R"([{"dev":"br7"}])"),
       {},
       "route ip+net: no such network interface"},
  };
  const Argv argv = {"ip", "-j", "route", "get", "1.1.1.1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On(argv, c.answer);
    auto net = NewLinux({.runner = &runner, .interfaces = &ifaces_, .backup_dir = tmp_.path()});
    auto got = net->BestRoute(ctx_, A("1.1.1.1"));
    EXPECT_THAT(runner.calls, ElementsAre(argv));
    if (c.err.empty()) {
      // Reading the value of a failed result is undefined, so this has to be an ASSERT; it ends
      // the whole test and later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->IfIndex, c.want.IfIndex);
      EXPECT_EQ(got->Gateway, c.want.Gateway);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zarkel::netcfg

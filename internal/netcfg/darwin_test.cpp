// The macOS backend against recorded tool answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/netcfg/fake_runner.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replays recorded answers of the macOS tools to the backend and compares the exact commands it
// runs and the error it returns. Each test registers answers by full command line on a FakeRunner,
// calls a Network made by NewDarwin, then reads the runner's list of calls. A command without a
// registered answer exits with 1 and "fake: no answer", so the tests also show which failures the
// backend tolerates. The two command tests are tables with a new runner and backend for each row,
// so that no answer or call carries over to the next.
const Answer kExists = Exit1("route: writing to routing socket: File exists");
// The answer of a route lookup that finds nothing; unlike "File exists" it is reported as a
// failure.
const Answer kNotInTable = Exit1("route: writing to routing socket: not in table");

// A backend over a fake runner, interfaces en0 (4), utun3 (12) and utun5
// (14), and a backup folder of its own (DNS is not set here).
class DarwinTest : public ::testing::Test {
 protected:
  // The folder name is built before the backend, which takes it as an option. The temporary folder
  // is asserted first, since an empty path would turn backups_ into "/state" at the root of the
  // file system.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    backups_ = tmp_.path() + "/state";
    net_ = NewDarwin({.runner = &runner_, .interfaces = &ifaces_, .backup_dir = backups_});
  }

  const base::Context ctx_;
  FakeRunner runner_;
  // Index and name must agree with the cases below: a Route with index 4 yields commands naming
  // en0, and an answer naming en0 yields index 4. Index 99 and the name bridge7 are left out on
  // purpose, for the lookups that must fail.
  FakeInterfaces ifaces_{{{"en0", 4}, {"utun3", 12}, {"utun5", 14}}};
  TempDir tmp_;
  std::string backups_;
  // Declared last and so destroyed first: the backend keeps references to the runner and the
  // interfaces, which have to outlive it.
  std::unique_ptr<Network> net_;
};

const Argv kHalfAdd[] = {
    {"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "add", "-inet6", "::/1", "::1", "-reject"},
    {"route", "-q", "-n", "add", "-inet6", "8000::/1", "::1", "-reject"},
};
// The undoing commands, in the same order as the adds. The IPv6 deletions name only the prefix,
// without the ::1 and -reject of the add.
const Argv kHalfDelete[] = {
    {"route", "-q", "-n", "delete", "-inet", "0.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "delete", "-inet", "128.0.0.0/1", "-interface", "utun5"},
    {"route", "-q", "-n", "delete", "-inet6", "::/1"},
    {"route", "-q", "-n", "delete", "-inet6", "8000::/1"},
};

// Runs each public operation but BestRoute through one table. The order of the calls matters as
// much as their text: an exit sets the address, then the host route, then the halves, and its
// removal takes the halves away before the host route.
TEST_F(DarwinTest, CommandsAndResults) {
  // The tunnel's address stands twice because a utun interface is point-to-point and takes a local
  // and a remote address; the backend gives its own for both.
  const Argv ifconfig_exit = {"ifconfig", "utun5",           "inet", "10.64.0.2", "10.64.0.2",
                              "netmask",  "255.255.255.255", "mtu",  "1280",      "up"};
  const Argv host_add_gw = {"route", "-q", "-n", "add", "-host", "203.0.113.9", "192.168.1.1"};
  // The deletion repeats the gateway of the add.
  const Argv host_del_gw = {"route", "-q", "-n", "delete", "-host", "203.0.113.9", "192.168.1.1"};
  // The usual physical route: out of en0 through a router. The cases contrast it with {4, {}},
  // where the address is on the link itself, and with an empty Route, where there is no way out.
  const Route gw{4, A("192.168.1.1")};
  struct Case {
    std::string name;
    std::vector<std::pair<Argv, Answer>> answers;  // others exit 1
    // Gets the backend made for the row and returns the error to be compared; an operation of two
    // steps returns the error of the step the case is about.
    std::function<base::Error(Network&, const base::Context&)> op;
    // Compared as a whole list, so a missing, an extra or a misplaced command fails the case.
    std::vector<Argv> calls;
    std::string err;  // empty: success
  };
  // Answers are left out on purpose where a failure must not matter. The exit cases register only
  // the two IPv4 halves, so both IPv6 refusals fail and the exit still succeeds; in the removal
  // cases the deletions of the halves fail as well. Where an error is expected, its text is the
  // command line, the exit status and the tool's output without the trailing newline. When an exit
  // is undone, the error stays that of the step that failed first, although the undoing deletions
  // fail too. The lambdas capture locals by reference, so the table must not outlive this
  // function.
  const std::vector<Case> cases = {
      {"apply without MTU: no mtu argument, own address on lo0, network route",
       {{{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255",
          "up"},
         {}},
        {{"route", "-q", "-n", "change", "-inet", "-host", "10.42.0.7", "-interface", "lo0"}, {}},
        {{"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}, {}}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 0); },
       {{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255", "up"},
        {"route", "-q", "-n", "change", "-inet", "-host", "10.42.0.7", "-interface", "lo0"},
        {"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}},
       ""},
      {"apply: change fails, add of the lo0 route is used and its failure ignored",
       {{{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255",
          "mtu", "1280", "up"},
         {}},
        {{"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}, {}}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 1280); },
       {{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255", "mtu",
         "1280", "up"},
        {"route", "-q", "-n", "change", "-inet", "-host", "10.42.0.7", "-interface", "lo0"},
        {"route", "-q", "-n", "add", "-inet", "-host", "10.42.0.7", "-interface", "lo0"},
        {"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}},
       ""},
      {"apply: an existing network route is not tolerated",
       {{{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255",
          "up"},
         {}},
        {{"route", "-q", "-n", "change", "-inet", "-host", "10.42.0.7", "-interface", "lo0"}, {}},
        {{"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}, kExists}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 0); },
       {{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255", "up"},
        {"route", "-q", "-n", "change", "-inet", "-host", "10.42.0.7", "-interface", "lo0"},
        {"route", "-q", "-n", "add", "-inet", "10.42.0.0/16", "-interface", "utun3"}},
       "route -q -n add -inet 10.42.0.0/16 -interface utun3: exit status 1: route: writing to "
       "routing socket: File exists"},
      {"apply: ifconfig failing stops before any route",
       {{{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255",
          "up"},
         Exit1("ifconfig: interface utun3 does not exist\n")}},
       [](Network& n, auto& c) { return n.Apply(c, "utun3", P("10.42.0.7/16"), 0); },
       {{"ifconfig", "utun3", "inet", "10.42.0.7", "10.42.0.7", "netmask", "255.255.255.255",
         "up"}},
       "ifconfig utun3 inet 10.42.0.7 10.42.0.7 netmask 255.255.255.255 up: exit status 1: "
       "ifconfig: interface utun3 does not exist"},
      {"host routes add and delete /32 through the interface",
       {{{"route", "-q", "-n", "add", "-inet", "100.64.1.2/32", "-interface", "utun3"}, {}}},
       [](Network& n, auto& c) -> base::Error {
         // The add must succeed for the delete to run at all. The delete has no answer, and the
         // error expected below is its own: removing a host route reports a failure, while the
         // halves ignore theirs.
         if (auto err = n.AddHostRoute(c, "utun3", A("100.64.1.2"))) return err;
         return n.RemoveHostRoute(c, "utun3", A("100.64.1.2"));
       },
       {{"route", "-q", "-n", "add", "-inet", "100.64.1.2/32", "-interface", "utun3"},
        {"route", "-q", "-n", "delete", "-inet", "100.64.1.2/32", "-interface", "utun3"}},
       "route -q -n delete -inet 100.64.1.2/32 -interface utun3: exit status 1: fake: no answer"},
      {"exit: address, host route by gateway, halves",
       {{ifconfig_exit, {}}, {host_add_gw, {}}, {kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat({{ifconfig_exit, host_add_gw}, Halves(kHalfAdd)}),
       ""},
      {"exit a second time: existing routes are tolerated",
       {{ifconfig_exit, {}},
        {host_add_gw, kExists},
        {kHalfAdd[0], kExists},
        {kHalfAdd[1], kExists}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat({{ifconfig_exit, host_add_gw}, Halves(kHalfAdd)}),
       ""},
      {"exit on the local link: host route names the interface",
       {{ifconfig_exit, {}},
        {{"route", "-q", "-n", "add", "-host", "203.0.113.9", "-interface", "en0"}, {}},
        {kHalfAdd[0], {}},
        {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) {
         // An interface without a gateway: the backend looks up index 4 and names en0 in the route
         // instead of a router.
         return n.ApplyExit(c, Exit({4, {}}));
       },
       Concat({{ifconfig_exit,
                {"route", "-q", "-n", "add", "-host", "203.0.113.9", "-interface", "en0"}},
               Halves(kHalfAdd)}),
       ""},
      {"exit without a physical route",
       {{ifconfig_exit, {}}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit({})); },
       {ifconfig_exit},
       "no route to the public server"},
      {"exit: a failing half route undoes the exit and is reported",
       {{ifconfig_exit, {}},
        {host_add_gw, {}},
        {kHalfAdd[0], {}},
        {kHalfAdd[1], Exit1("route: writing to routing socket: Network is unreachable")}},
       [&](Network& n, auto& c) { return n.ApplyExit(c, Exit(gw)); },
       Concat({{ifconfig_exit, host_add_gw, kHalfAdd[0], kHalfAdd[1]},
               Halves(kHalfDelete),
               {host_del_gw}}),
       "route -q -n add -inet 128.0.0.0/1 -interface utun5: exit status 1: route: writing to "
       "routing socket: Network is unreachable"},
      {"exit: the host route's interface is gone",
       {{ifconfig_exit, {}}},
       [&](Network& n, auto& c) {
         // The name of index 99 is looked up although a gateway is given. The lookup fails after
         // the address is set and before any route is added, so ifconfig remains the only call.
         return n.ApplyExit(c, Exit({99, A("192.168.1.1")}));
       },
       {ifconfig_exit},
       "route ip+net: no such network interface"},
      {"remove exit with nothing applied reports only the host route",
       {},
       [&](Network& n, auto& c) { return n.RemoveExit(c, Exit(gw)); },
       Concat({Halves(kHalfDelete), {host_del_gw}}),
       "route -q -n delete -host 203.0.113.9 192.168.1.1: exit status 1: fake: no answer"},
      {"remove exit without a physical route succeeds",
       {},
       [&](Network& n, auto& c) { return n.RemoveExit(c, Exit({})); },
       Halves(kHalfDelete),
       ""},
      {"via without a route: no scoped default",
       {{kHalfAdd[0], {}}, {kHalfAdd[1], {}}},
       [](Network& n, auto& c) { return n.ApplyVia(c, {.Interface = "utun5"}); },
       Halves(kHalfAdd),
       ""},
      {"via: scoped default by gateway, or by interface on the local link",
       {{{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "192.168.1.1"}, kExists},
        {{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "-interface", "en0"}, {}},
        {kHalfAdd[0], {}},
        {kHalfAdd[1], {}}},
       [&](Network& n, auto& c) -> base::Error {
         // The first scoped default answers "File exists", which is tolerated, so the halves still
         // follow. The second via has no gateway and has to name en0 twice, as the scope and as
         // the way out.
         if (auto err = n.ApplyVia(c, {.Interface = "utun5", .Via = gw})) return err;
         return n.ApplyVia(c, {.Interface = "utun5", .Via = {4, {}}});
       },
       Concat({{{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "192.168.1.1"}},
               Halves(kHalfAdd),
               {{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "-interface", "en0"}},
               Halves(kHalfAdd)}),
       ""},
      {"via: a failing scoped default stops it",
       {{{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "192.168.1.1"},
         Exit1("route: writing to routing socket: Invalid argument")}},
       [&](Network& n, auto& c) { return n.ApplyVia(c, {.Interface = "utun5", .Via = gw}); },
       {{"route", "-q", "-n", "add", "-ifscope", "en0", "default", "192.168.1.1"}},
       "route -q -n add -ifscope en0 default 192.168.1.1: exit status 1: route: writing to "
       "routing socket: Invalid argument"},
      {"remove via with nothing applied succeeds",
       {},
       [&](Network& n, auto& c) { return n.RemoveVia(c, {.Interface = "utun5", .Via = gw}); },
       Concat(
           {Halves(kHalfDelete), {{"route", "-q", "-n", "delete", "-ifscope", "en0", "default"}}}),
       ""},
      {"a tool that cannot start",
       {{{"route", "-q", "-n", "add", "-inet", "100.64.1.2/32", "-interface", "utun3"},
         {.error = base::NewError("fork/exec route: No such file or directory")}}},
       [](Network& n, auto& c) { return n.AddHostRoute(c, "utun3", A("100.64.1.2")); },
       {{"route", "-q", "-n", "add", "-inet", "100.64.1.2/32", "-interface", "utun3"}},
       "route -q -n add -inet 100.64.1.2/32 -interface utun3: fork/exec route: No such file or "
       "directory: "},
      {"names and addresses are checked before any tool runs",
       {},
       [](Network& n, auto& c) -> base::Error {
         // An empty name, one a tool would read as an option, one that would leave the backup
         // folder as part of a path, one with a space, and one of 16 characters, where macOS has
         // room for 15 and the closing zero.
         for (const char* bad : {"", "-a", "../x", "utun 3", "utun0123456789ab"}) {
           // An Error is true when it holds a failure, so the negation catches a name that was let
           // through. The text "accepted" then differs from the expected message and fails the
           // case.
           if (!n.AddHostRoute(c, bad, A("100.64.1.2"))) return base::NewError("accepted");
         }
         // Host routes are for IPv4 only; a valid IPv6 address is refused before a tool is
         // started.
         if (!n.AddHostRoute(c, "utun3", A("fd7a::1"))) return base::NewError("accepted v6");
         // A default-made Addr is invalid. As the expected call list is empty, the servers must be
         // checked before the halves are added, not when DNS is set.
         return n.ApplyVia(c, {.Interface = "utun5", .DNS = {base::Addr()}});
       },
       {},
       "netcfg: invalid DNS server address"},
  };
  // The runner is declared before the backend in each round, so it also outlives it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // Registered before the backend exists, so the answers are in place for whatever command comes
    // first.
    for (const auto& [argv, answer] : c.answers) runner.On(argv, answer);
    auto net = NewDarwin({.runner = &runner, .interfaces = &ifaces_, .backup_dir = backups_});
    base::Error err = c.op(*net, ctx_);
    EXPECT_EQ(runner.calls, c.calls);
    // Success is compared as an empty text, so a case with an empty err fails on any message and
    // prints it.
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// A tool stopped by its deadline must remain recognisable to callers, so the error is wrapped and
// not turned into mere text.
TEST_F(DarwinTest, ToolTimeoutKeepsTheContextsError) {
  runner_.On({"route", "-q", "-n", "add", "-inet", "100.64.1.2/32", "-interface", "utun3"},
             {.out = "partial", .error = base::ErrDeadlineExceeded});
  base::Error err = net_->AddHostRoute(ctx_, "utun3", A("100.64.1.2"));
  // Looks through the wrapping for the original error; comparing messages alone would not prove
  // that it is still there.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err;
  // What the tool printed before it was stopped is kept behind the cause.
  EXPECT_THAT(err.Message(), HasSubstr("context deadline exceeded: partial"));
}

// Checks how the answer of "route -n get" becomes a Route: the gateway is parsed as an address and
// the interface name is turned into its index.
TEST_F(DarwinTest, BestRouteParsesRouteGet) {
  // A full answer with padding, other fields and a table of numbers, to show that only the gateway
  // and interface lines are picked out.
  const std::string wifi =
      "   route to: 1.1.1.1\ndestination: default\n       mask: default\n"
      "    gateway: 192.168.1.1\n  interface: en0\n      flags: "
      "<UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0\n";
  struct Case {
    std::string name;
    std::string addr;
    Argv argv;
    Answer answer;
    Route want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"gateway and interface",
       "1.1.1.1",
       {"route", "-n", "get", "1.1.1.1"},
       Output(wifi),
       {4, A("192.168.1.1")},
       ""},
      {"local link: link-layer gateway leaves it unset",
       "192.168.1.20",
       {"route", "-n", "get", "192.168.1.20"},
       Output("   route to: 192.168.1.20\n    gateway: link#4\n  interface: en0\n"),
       {4, {}},
       ""},
      {"last usable value wins",
       "1.1.1.1",
       {"route", "-n", "get", "1.1.1.1"},
       Output("gateway: 10.0.0.1\ninterface: utun3\ngateway: link#9\ninterface: en0\n"),
       {4, A("10.0.0.1")},
       ""},
      {"IPv6 asks with -inet6",
       "2606:4700::1111",
       {"route", "-n", "get", "-inet6", "2606:4700::1111"},
       Output("gateway: fe80::1\ninterface: en0\n"),
       {4, A("fe80::1")},
       ""},
      {"no interface in the answer",
       "10.1.2.3",
       {"route", "-n", "get", "10.1.2.3"},
       Output("   route to: 10.1.2.3\n"),
       {},
       "no route to 10.1.2.3"},
      {"tool failure carries its words",
       "10.1.2.3",
       {"route", "-n", "get", "10.1.2.3"},
       kNotInTable,
       {},
       "route get 10.1.2.3: exit status 1: route: writing to routing socket: "
       "not in table"},
      {"an interface the system does not know",
       "1.1.1.1",
       {"route", "-n", "get", "1.1.1.1"},
       Output("gateway: 10.0.0.1\ninterface: bridge7\n"),
       {},
       "route ip+net: no such network interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On(c.argv, c.answer);
    auto net = NewDarwin({.runner = &runner, .interfaces = &ifaces_, .backup_dir = backups_});
    auto got = net->BestRoute(ctx_, A(c.addr));
    // Exactly one command per lookup, with -inet6 added only for an IPv6 address.
    EXPECT_THAT(runner.calls, ElementsAre(c.argv));
    if (c.err.empty()) {
      // Asserted rather than expected, because reading the value of a failed result below would be
      // undefined.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->IfIndex, c.want.IfIndex);
      // For an address on the local link both sides are the invalid Addr, so this also proves that
      // link#4 was not taken for a gateway.
      EXPECT_EQ(got->Gateway, c.want.Gateway);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zarkel::netcfg

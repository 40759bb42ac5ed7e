// The Linux layer for real, inside a network namespace: a veth pair is the
// physical network (eth0, gateway 10.9.0.1), persistent TUN devices stand
// in for the tunnels, and /etc/netns/NAME/resolv.conf is the namespace's
// resolv.conf.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/netcfg/fake_runner.h"
#include "internal/netcfg/netcfg.h"
#include "testing/netns/netns.h"

namespace zarkel::netcfg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the Linux backend against a real kernel routing table, with this text as the user's
// resolv.conf that each restore must bring back. The backend runs in the test process: its tools
// are wrapped to run in the namespace, its interface lookups enter the namespace, and it reaches
// resolv.conf by the path outside. Results are read back with ip and cat inside the namespace, so
// they show what programs there would get. The TUN devices are persistent and outlive the Network,
// so a test that plays a crash destroys the Network and then deletes the devices itself.
const char kUserResolv[] = "nameserver 10.9.0.1\nsearch home.example\n";

// Runs every tool inside the namespace.
class NetnsRunner : public base::Runner {
 public:
  explicit NetnsRunner(const testing::Netns& ns) : ns_(ns) {}
  base::ProcessResult Run(const base::Context& ctx, const base::Command& cmd) override {
    // Only the command is changed; the context goes through as it is, so its end still reaches the
    // real runner.
    return base::SystemRunner().Run(ctx, ns_.Wrap(cmd));
  }

 private:
  // A reference, not a copy: the namespace must outlive the runner.
  const testing::Netns& ns_;
};

// Looks interfaces up from a thread inside the namespace.
class NetnsInterfaces : public Interfaces {
 public:
  explicit NetnsInterfaces(const testing::Netns& ns) : ns_(ns) {}
  base::Result<uint32_t> IndexOf(std::string_view name) const override {
    // Starts as an error, so a lambda that never ran cannot pass for a lookup that worked.
    base::Result<uint32_t> out = std::unexpected(base::NewError("not run"));
    // Two things can fail here: entering the namespace, returned at once, and the lookup itself,
    // which is left in out.
    if (auto err = ns_.Enter([&] { out = SystemInterfaces().IndexOf(name); })) {
      return std::unexpected(err);
    }
    return out;
  }
  base::Result<std::string> NameOf(uint32_t index) const override {
    // The same two-step failure handling as in IndexOf.
    base::Result<std::string> out = std::unexpected(base::NewError("not run"));
    if (auto err = ns_.Enter([&] { out = SystemInterfaces().NameOf(index); })) {
      return std::unexpected(err);
    }
    return out;
  }

 private:
  const testing::Netns& ns_;
};

class LinuxNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so no test meets the
    // pointers that are still null at this point.
    if (auto reason = testing::NetnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto ns = testing::Netns::Create("netcfg");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    ns_ = std::move(*ns);
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
             {"ip", "link", "set", "eth1", "up"},
             {"ip", "link", "set", "eth0", "up"},
             {"ip", "address", "add", "10.9.0.2/24", "dev", "eth0"},
             {"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "eth0"},
             {"ip", "tuntap", "add", "dev", "utun3", "mode", "tun"},
             {"ip", "tuntap", "add", "dev", "utun5", "mode", "tun"},
         }) {
      ASSERT_FALSE(ns_->MustRun(argv));
    }
    ASSERT_FALSE(base::WriteFileAtomic(ns_->ResolvConfPath(), kUserResolv, 0644));
    runner_ = std::make_unique<NetnsRunner>(*ns_);
    ifaces_ = std::make_unique<NetnsInterfaces>(*ns_);
    net_ = New();
  }

  // The backup folder belongs to the fixture, so a second call finds what an earlier Network left
  // in it, as a restarted daemon would.
  std::unique_ptr<Network> New() {
    return NewLinux({.runner = runner_.get(),
                     .interfaces = ifaces_.get(),
                     .backup_dir = backups_.path(),
                     .resolv_conf = ns_->ResolvConfPath()});
  }

  // What a command prints inside the namespace.
  std::string Show(std::vector<std::string> argv) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // test goes on with whatever was printed.
    auto res = ns_->Run(argv);
    EXPECT_TRUE(res.ok()) << res.error << ": " << res.err;
    return res.out;
  }
  // resolv.conf as programs in the namespace see it.
  std::string Resolv() { return Show({"cat", "/etc/resolv.conf"}); }
  // A failed lookup gives 0, which is no valid interface index on Linux.
  uint32_t IndexOf(const char* name) { return ifaces_->IndexOf(name).value_or(0); }

  const base::Context ctx_;
  TempDir backups_;
  // Declared before the runner and the interface table, which refer to it, and these before net_,
  // which points to them. Members are destroyed in reverse, so each user goes before what it uses.
  std::unique_ptr<testing::Netns> ns_;
  std::unique_ptr<NetnsRunner> runner_;
  std::unique_ptr<NetnsInterfaces> ifaces_;
  std::unique_ptr<Network> net_;
};

TEST_F(LinuxNetnsTest, MeshAddressNetworkRouteAndHostRoutes) {
  ASSERT_FALSE(net_->Apply(ctx_, "utun3", P("10.42.0.7/16"), 1280));
  EXPECT_THAT(Show({"ip", "-o", "address", "show", "dev", "utun3"}),
              HasSubstr("inet 10.42.0.7/16"));
  EXPECT_THAT(Show({"ip", "link", "show", "dev", "utun3"}), HasSubstr("mtu 1280"));
  EXPECT_THAT(Show({"ip", "route", "show", "10.42.0.0/16"}), HasSubstr("dev utun3"));
  // Applying again (a reconnect) is harmless.
  ASSERT_FALSE(net_->Apply(ctx_, "utun3", P("10.42.0.7/16"), 1280));

  ASSERT_FALSE(net_->AddHostRoute(ctx_, "utun3", A("100.64.5.5")));
  // "route get" shows the kernel's choice, not just an entry in the table: the /32 wins while it
  // exists, and once it is removed the default route through eth0 takes the address again.
  EXPECT_THAT(Show({"ip", "route", "get", "100.64.5.5"}), HasSubstr("dev utun3"));
  ASSERT_FALSE(net_->RemoveHostRoute(ctx_, "utun3", A("100.64.5.5")));
  EXPECT_THAT(Show({"ip", "route", "get", "100.64.5.5"}), HasSubstr("dev eth0"));
  // A missing host route is reported, not tolerated. The check stops at the exit status, before
  // the tool's own wording.
  base::Error err = net_->RemoveHostRoute(ctx_, "utun3", A("100.64.5.5"));
  EXPECT_THAT(err.Message(), HasSubstr("ip route del 100.64.5.5/32 dev utun3: exit status 2: "));
}

TEST_F(LinuxNetnsTest, BestRoute) {
  auto far = net_->BestRoute(ctx_, A("1.1.1.1"));
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_EQ(far->IfIndex, IndexOf("eth0"));
  EXPECT_EQ(far->Gateway, A("10.9.0.1"));
  auto near = net_->BestRoute(ctx_, A("10.9.0.77"));
  ASSERT_TRUE(near.has_value()) << near.error();
  EXPECT_EQ(near->IfIndex, IndexOf("eth0"));
  EXPECT_FALSE(near->Gateway.IsValid());
  // The namespace was given no IPv6 default route, so the lookup fails in the tool, and BestRoute
  // passes that on as an error.
  auto none = net_->BestRoute(ctx_, A("2001:db8::1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("route get 2001:db8::1: exit status 2: "));
}

TEST_F(LinuxNetnsTest, ExitRoutesAndDNSComeAndGo) {
  auto via = net_->BestRoute(ctx_, A("203.0.113.9"));
  ASSERT_TRUE(via.has_value()) << via.error();
  const ExitConfig x{.Interface = "utun5",
                     .Addr = P("10.64.0.2/32"),
                     .DNS = {A("10.64.0.1")},
                     .MTU = 1380,
                     .Endpoint = A("203.0.113.9"),
                     .Via = *via};
  ASSERT_FALSE(net_->ApplyExit(ctx_, x));
  ASSERT_FALSE(net_->ApplyExit(ctx_, x));  // twice: the existing routes are tolerated

  std::string routes = Show({"ip", "-4", "route"});
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 dev utun5"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 dev utun5"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.9 via 10.9.0.1 dev eth0"));
  EXPECT_THAT(routes, HasSubstr("default via 10.9.0.1 dev eth0"));
  std::string routes6 = Show({"ip", "-6", "route"});
  // The tunnel has only an IPv4 address. The unreachable halves make the kernel refuse IPv6 that
  // has no longer route, even if a default route would carry it past the tunnel.
  EXPECT_THAT(routes6, HasSubstr("unreachable ::/1"));
  EXPECT_THAT(routes6, HasSubstr("unreachable 8000::/1"));
  EXPECT_THAT(Show({"ip", "route", "get", "1.1.1.1"}), HasSubstr("dev utun5"));
  EXPECT_THAT(Show({"ip", "route", "get", "203.0.113.9"}), HasSubstr("dev eth0"));
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 10.64.0.1\nsearch home.example\n"));
  EXPECT_THAT(Resolv(), Not(HasSubstr("nameserver 10.9.0.1")));

  ASSERT_FALSE(net_->RemoveExit(ctx_, x));
  routes = Show({"ip", "-4", "route"});
  // The device still exists at this point, so the routes didn't vanish with it: RemoveExit had to
  // take them away.
  EXPECT_THAT(routes, Not(HasSubstr("utun5")));
  EXPECT_THAT(routes, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(Show({"ip", "-6", "route"}), Not(HasSubstr("unreachable")));
  EXPECT_EQ(Resolv(), kUserResolv);
  // A second removal reports the host route that is no longer there.
  EXPECT_THAT(net_->RemoveExit(ctx_, x).Message(), HasSubstr("ip route del 203.0.113.9/32"));
}

TEST_F(LinuxNetnsTest, ViaKeepsTheWayOutForBoundSockets) {
  // Comes before ApplyVia because a new TUN device starts down, and the kernel refuses routes
  // through a device that is down.
  ASSERT_FALSE(net_->Apply(ctx_, "utun3", P("10.42.0.7/16"), 0));
  auto route = net_->BestRoute(ctx_, A("1.1.1.1"));
  ASSERT_TRUE(route.has_value()) << route.error();
  const ViaConfig v{.Interface = "utun3", .DNS = {A("1.1.1.1"), A("8.8.8.8")}, .Via = *route};
  ASSERT_FALSE(net_->ApplyVia(ctx_, v));

  EXPECT_THAT(Show({"ip", "route", "get", "1.1.1.1"}), HasSubstr("dev utun3"));
  // What a socket pinned to the physical interface gets.
  EXPECT_THAT(Show({"ip", "route", "get", "1.1.1.1", "oif", "eth0"}),
              HasSubstr("via 10.9.0.1 dev eth0"));
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"));

  ASSERT_FALSE(net_->RemoveVia(ctx_, v));
  EXPECT_THAT(Show({"ip", "route", "get", "1.1.1.1"}), HasSubstr("via 10.9.0.1 dev eth0"));
  EXPECT_EQ(Resolv(), kUserResolv);
}

TEST_F(LinuxNetnsTest, RestartAfterCrashRestoresDNS) {
  const ViaConfig v{.Interface = "utun3", .DNS = {A("1.1.1.1")}};
  ASSERT_FALSE(net_->Apply(ctx_, "utun3", P("10.42.0.7/16"), 0));
  ASSERT_FALSE(net_->ApplyVia(ctx_, v));
  // The daemon dies here; its tunnel device goes with it.
  net_.reset();
  // Being persistent, the device has to be deleted by hand. The restore must then work from the
  // backup alone, with no interface of that name.
  ASSERT_FALSE(ns_->MustRun({"ip", "tuntap", "del", "dev", "utun3", "mode", "tun"}));
  EXPECT_THAT(Resolv(), HasSubstr("nameserver 1.1.1.1"));

  auto next = New();
  ASSERT_FALSE(next->RestoreLeftoverDNS(ctx_));
  EXPECT_EQ(Resolv(), kUserResolv);
  // The first call used up the backup; with none left, a start has nothing to restore and still
  // succeeds.
  ASSERT_FALSE(next->RestoreLeftoverDNS(ctx_));
  EXPECT_EQ(Resolv(), kUserResolv);
}

TEST_F(LinuxNetnsTest, RestartAfterCrashRemovesLeftoverRoutes) {
  // All tables, not just the main one, so a leftover anywhere would show in the comparison. The
  // TUN devices have no address or route yet, so deleting them later takes nothing out of this
  // snapshot.
  std::string before4 = Show({"ip", "-4", "route", "show", "table", "all"});
  auto via = net_->BestRoute(ctx_, A("203.0.113.9"));
  ASSERT_TRUE(via.has_value()) << via.error();
  ASSERT_FALSE(net_->Apply(ctx_, "utun3", P("10.42.0.7/16"), 0));
  ASSERT_FALSE(net_->ApplyExit(ctx_, {.Interface = "utun5",
                                      .Addr = P("10.64.0.2/32"),
                                      .Endpoint = A("203.0.113.9"),
                                      .Via = *via}));
  // No servers given, so resolv.conf isn't touched for this tunnel and only its routes are at
  // stake.
  ASSERT_FALSE(net_->ApplyVia(ctx_, {.Interface = "utun3", .Via = *via}));
  // The daemon dies here; its tunnel devices go with it, and with them
  // every route through them.
  net_.reset();
  for (const char* dev : {"utun3", "utun5"}) {
    ASSERT_FALSE(ns_->MustRun({"ip", "tuntap", "del", "dev", dev, "mode", "tun"}));
  }
  // This route leaves through eth0, so the kernel keeps it when the tunnel devices go. It is what
  // RemoveLeftoverRoutes has to find, along with the unreachable IPv6 halves, which aren't tied to
  // a tunnel device either.
  EXPECT_THAT(Show({"ip", "-4", "route"}), HasSubstr("203.0.113.9 via 10.9.0.1 dev eth0"));

  auto next = New();
  ASSERT_FALSE(next->RestoreLeftoverDNS(ctx_));
  ASSERT_FALSE(next->RemoveLeftoverRoutes(ctx_));
  EXPECT_EQ(Show({"ip", "-4", "route", "show", "table", "all"}), before4);
  EXPECT_THAT(Show({"ip", "-6", "route", "show", "table", "all"}), Not(HasSubstr("unreachable")));
  // The records went with the routes; a tunnel removed in order leaves none.
  ASSERT_FALSE(next->RemoveLeftoverRoutes(ctx_));
  const ExitConfig x{
      .Interface = "utun5", .Addr = P("10.64.0.2/32"), .Endpoint = A("203.0.113.9"), .Via = *via};
  // The device was deleted above, and ApplyExit needs one to route through.
  ASSERT_FALSE(ns_->MustRun({"ip", "tuntap", "add", "dev", "utun5", "mode", "tun"}));
  ASSERT_FALSE(next->ApplyExit(ctx_, x));
  ASSERT_FALSE(next->RemoveExit(ctx_, x));
  // The backup folder is shared by all the steps above, so an empty one shows that neither the
  // cleanup after the crash nor the orderly removal left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(backups_.path()));
}

}  // namespace
}  // namespace zarkel::netcfg

// Public servers and another device's network with real parts: daemons on
// system TUN devices, each in a namespace of its own, Debian's wireguard-go
// as the public server with NAT to an "internet" namespace whose small HTTP
// server answers with the caller's address.
//
//   dev (10.97.1.2) --- hub (control server on 10.97.0.1) --- exit (10.97.2.2, wireguard-go)
//   lab (10.97.5.2) --/    \-- inet (10.97.3.2)                \-- inet (10.97.4.2)
//
// The internet host is 192.0.2.80; the hub routes to it directly, the
// public server masquerades towards it (and towards the hub).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "cmd/zarkel/child_process_test.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_netns_harness_test.h"
#include "internal/netcfg/netcfg.h"
#include "internal/wg/interop_peers.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/loglines.h"
#include "testing/netns/netns.h"
#include "testing/netns/probe.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

constexpr std::string_view kInternet = "http://192.0.2.80:8080/";

// An HTTP server that answers every request with the caller's address.
class AddressEcho {
 public:
  base::Error Start(const Netns& ns) {
    base::Error err;
    if (auto e = ns.Enter([&] {
          auto l = base::ListenTCP("192.0.2.80:8080");
          if (!l) {
            err = l.error();
            return;
          }
          listener_ = std::move(*l);
        })) {
      return e;
    }
    if (err) return err;
    thread_ = std::thread([this] { serve(); });
    return {};
  }
  ~AddressEcho() {
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      auto fd = listener_->Accept();
      if (!fd) return;
      base::UniqueFD conn(*fd);
      timeval tv{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn.Get(), buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getpeername(conn.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
      std::string body = base::FromSockaddr(ss).Unmap().addr.String() + "\n";
      std::string answer =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body);
      (void)!::write(conn.Get(), answer.data(), answer.size());
    }
  }
  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
};

using Host = NetnsHost;

class PublicServerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (auto [host, label] : {std::pair{&hub_, "hub"},
                               {&dev_, "dev"},
                               {&exit_, "exit"},
                               {&inet_, "inet"},
                               {&lab_, "lab"}}) {
      ASSERT_FALSE(host->Create(label));
    }
    const Netns &hub = *hub_.ns, &dev = *dev_.ns, &ex = *exit_.ns, &inet = *inet_.ns,
                &lab = *lab_.ns;
    ASSERT_FALSE(testing::Link(hub, "hl", "10.97.5.1/24", lab, "eth0", "10.97.5.2/24"));
    ASSERT_FALSE(lab.MustRun({"ip", "route", "add", "default", "via", "10.97.5.1"}));
    ASSERT_FALSE(testing::Link(hub, "hd", "10.97.1.1/24", dev, "eth0", "10.97.1.2/24"));
    ASSERT_FALSE(testing::Link(hub, "hx", "10.97.2.1/24", ex, "eth0", "10.97.2.2/24"));
    ASSERT_FALSE(testing::Link(hub, "hi", "10.97.3.1/24", inet, "eth0", "10.97.3.2/24"));
    ASSERT_FALSE(testing::Link(ex, "eth1", "10.97.4.1/24", inet, "eth1", "10.97.4.2/24"));
    const std::vector<std::vector<std::string>> hub_cmds = {
        {"ip", "addr", "add", "10.97.0.1/32", "dev", "lo"},
        {"sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "route", "add", "192.0.2.80/32", "via", "10.97.3.2"},
    };
    for (const auto& c : hub_cmds) ASSERT_FALSE(hub.MustRun(c));
    for (auto [ns, gw] : {std::pair{&dev, "10.97.1.1"}, {&ex, "10.97.2.1"}, {&inet, "10.97.3.1"}}) {
      ASSERT_FALSE(ns->MustRun({"ip", "route", "add", "default", "via", gw}));
    }
    ASSERT_FALSE(inet.MustRun({"ip", "addr", "add", "192.0.2.80/32", "dev", "lo"}));
    ASSERT_FALSE(ex.MustRun({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_FALSE(ex.MustRun({"ip", "route", "add", "192.0.2.80/32", "via", "10.97.4.2"}));
    ASSERT_FALSE(ex.MustRun({"nft",
                             "add table ip nat; add chain ip nat post { type nat hook "
                             "postrouting priority 100; }; add rule ip nat post oifname "
                             "{ \"eth0\", \"eth1\" } masquerade"}));
    ASSERT_FALSE(echo_.Start(inet));

    base::Error err;
    ASSERT_FALSE(hub.Enter([&] {
      testing::FakeControlOptions copts;
      copts.listen = "10.97.0.1:0";
      err = server_.Start(copts);
    }));
    ASSERT_FALSE(err);
    server_.AddAccount("ann@example.com", "secret");
    server_.SetRelayAddr("");

    std::string tmpl = (std::filesystem::temp_directory_path() / "exit_netns.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    for (Host* h : {&dev_, &lab_}) {
      if (h->d) h->d->Stop();
      h->d.reset();
    }
    wg_.reset();
    server_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The public server: wireguard-go listening on 10.97.2.2:51820 with the
  // tunnel address 10.64.0.1, the device as its one peer.
  void StartPublicServer() {
    wg::interop::Config c{.key = server_key_, .listen_port = 51820};
    c.peer.key = device_key_.Public();
    c.peer.allowed_ip = "10.64.0.2/32";
    auto side = wg::interop::StartWireguardGo(*exit_.ns, c);
    ASSERT_TRUE(side) << side.error();
    wg_ = std::move(*side);
    ASSERT_FALSE(exit_.ns->MustRun({"ip", "addr", "add", "10.64.0.1/24", "dev", wg_->ifname()}));
    ASSERT_FALSE(exit_.ns->MustRun({"ip", "link", "set", wg_->ifname(), "up"}));
  }

  // A daemon inside the host's namespace, logged in; the state's files,
  // the DNS backups and the resolver file are the test's own.
  void Join(Host& h, std::string_view name, base::Clock* clock) {
    std::string resolv = h.ns->ResolvConfPath();
    ASSERT_FALSE(base::MkdirAll(base::Dir(resolv), 0755));
    ASSERT_FALSE(base::WriteFileAtomic(resolv, "nameserver 10.97.0.53\n", 0644));
    Config cfg = h.Cfg(root_ + "/" + std::string(name));
    cfg.Clock = clock;
    base::Error err = h.Join(cfg, server_.URL(), name);
    ASSERT_FALSE(err) << err << "\n" << h.log.All();
  }

  // What the internet host sees as the caller's address, asked from inside ns.
  std::string CallerSeen(const Netns& ns) {
    base::Result<base::HTTPResponse> res = std::unexpected(base::NewError("not asked"));
    EXPECT_FALSE(ns.Enter([&] {
      base::HTTPClient http({.timeout = 10s, .keep_alive = false});
      res = http.Do(base::Context::Background(), {.url = std::string(kInternet)}, 256);
    }));
    if (!res) return "error: " + res.error().Message();
    return std::string(base::TrimSpace(res->body));
  }

  // The interfaces, the routing tables, the policy rules and the resolver
  // file of ns.
  std::string Settings(const Host& h) {
    std::string all;
    for (auto argv :
         std::vector<std::vector<std::string>>{{"ip", "-br", "link", "show"},
                                               {"ip", "-4", "route", "show", "table", "all"},
                                               {"ip", "-6", "route", "show", "table", "all"},
                                               {"ip", "-4", "rule", "show"},
                                               {"ip", "-6", "rule", "show"}}) {
      all += h.ns->Run(argv).out;
    }
    // The kernel makes up a new link-local address for every new tunnel
    // interface.
    std::string kept, line;
    for (std::istringstream in(all); std::getline(in, line);) {
      if (!line.starts_with("local fe80::")) kept += line + "\n";
    }
    return kept + base::ReadFile(h.ns->ResolvConfPath()).value_or("");
  }

  // The public server in Berlin, as the control server hands it out.
  void AddBerlin() {
    control::ExitConfig x;
    x.Exit = {5, "DE", "Berlin"};
    x.PrivateKey = device_key_.String();
    x.Addresses = {"10.64.0.2/32"};
    x.DNS = {"10.64.0.1"};
    x.PeerPublicKey = server_key_.Public().String();
    x.Endpoint = "10.97.2.2:51820";
    x.AllowedIPs = {"0.0.0.0/0"};
    server_.AddExit(x);
  }

  // The daemon's: polls come only when the test wakes the loop. It outlives
  // the daemon, which TearDown stops.
  base::FakeClock clock_{base::Time::Now()};
  Host hub_, dev_, exit_, inet_, lab_;
  AddressEcho echo_;
  testing::FakeControl server_;
  std::unique_ptr<wg::interop::Side> wg_;
  keys::PrivateKey server_key_ = *keys::NewPrivateKey();
  keys::PrivateKey device_key_ = *keys::NewPrivateKey();
  std::string root_;
};

TEST_F(PublicServerNetns, ConnectRebuildAndRestore) {
  StartPublicServer();
  AddBerlin();

  base::FakeClock& clock = clock_;
  Join(dev_, "desk", &clock);
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");
  std::string before = Settings(dev_);

  base::Error err;
  auto set_exit = [&](int64_t id) {
    ASSERT_FALSE(dev_.ns->Enter(
        [&] { err = dev_.d->SetExit(base::Context::Background(), id, "DE", "Berlin"); }));
  };
  set_exit(5);
  ASSERT_FALSE(err) << err << "\n" << dev_.log.All();
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.4.1") << dev_.log.All();
  auto st = dev_.d->GetStatus();
  ASSERT_TRUE(st.Exit);
  EXPECT_TRUE(st.Exit->Connected);
  EXPECT_GT(st.Exit->RxBytes, 0u);
  EXPECT_NE(base::ReadFile(dev_.ns->ResolvConfPath()).value_or("").find("10.64.0.1"),
            std::string::npos);

  // Without the route towards the server the uplink's packets would go into
  // the tunnel they carry; its sockets are pinned to the physical interface.
  std::string host_route(base::TrimSpace(dev_.ns->Run({"ip", "route", "show", "10.97.2.2"}).out));
  ASSERT_THAT(host_route, ::testing::StartsWith("10.97.2.2 ")) << Settings(dev_);
  ASSERT_FALSE(dev_.ns->MustRun({"ip", "route", "del", "10.97.2.2/32"}));
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.4.1") << dev_.log.All();
  std::vector<std::string> add = {"ip", "route", "add"};
  std::istringstream words(host_route);
  for (std::string w; words >> w;) add.push_back(w);
  ASSERT_FALSE(dev_.ns->MustRun(add));

  // The server restarts; the uplink falls silent for the watchdog (the
  // daemon's clock runs ahead of the handshakes) and is built again.
  // Each rebuild is the n-th connect: the clock jumps far past the last
  // handshake (the daemon's clock stands still while the test runs, so a
  // handshake during a slow poll would otherwise count as recent), and the
  // poll it wakes runs the watchdog.
  auto rebuilt = [&](size_t n) {
    clock.Advance(600s);
    dev_.d->wakeSync();
    ASSERT_TRUE(dev_.log.WaitFor("public server: no handshake for 3m0s; reconnecting", n - 1, 60s))
        << dev_.log.All();
    ASSERT_TRUE(dev_.log.WaitFor("public server: Berlin, DE via 10.97.2.2:51820", n, 60s))
        << dev_.log.All();
    EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.4.1");
  };
  wg_.reset();
  StartPublicServer();
  rebuilt(2);

  // The control server is out of reach through the public server: every
  // poll fails, and still the watchdog rebuilds the silent uplink.
  ASSERT_FALSE(exit_.ns->MustRun({"nft",
                                  "add table ip guard; add chain ip guard blocked { type "
                                  "filter hook forward priority 0; }; add rule ip guard "
                                  "blocked ip daddr 10.97.0.1 drop"}));
  rebuilt(3);

  // Off: routes and DNS exactly as before.
  set_exit(0);
  ASSERT_FALSE(err);
  EXPECT_EQ(Settings(dev_), before);
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");
}

// The service as a process of its own, driven with the zarkel commands and
// killed while a public server carries its traffic: its next start finds
// the routes, rules, interfaces and DNS settings as they were before the
// public server, whether or not it gets the public server back.
TEST_F(PublicServerNetns, KilledWhileConnectedLeavesNothingBehind) {
  StartPublicServer();
  AddBerlin();
  const std::string bin = std::getenv("ZARKEL_BINARY_DIR");
  const std::string state = root_ + "/desk", resolv = dev_.ns->ResolvConfPath();
  const std::string api = "127.0.0.1:41112";
  ASSERT_FALSE(base::MkdirAll(base::Dir(resolv), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(resolv, "nameserver 10.97.0.53\n", 0644));
  base::Result<State> login = std::unexpected(base::NewError("not run"));
  ASSERT_FALSE(dev_.ns->Enter([&] {
    Config cfg;
    cfg.ServerURL = server_.URL();
    cfg.Email = "ann@example.com";
    cfg.Password = "secret";
    cfg.DeviceName = "desk";
    cfg.StateDir = state;
    login = Login(base::Context::Background(), cfg);
  }));
  ASSERT_TRUE(login) << login.error();
  const std::string before = Settings(dev_);

  auto start = [&] {
    auto p = std::make_unique<cli::testing::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", dev_.ns->name(),
        bin + "/internal/client/client_daemon_process", state, resolv, api});
    EXPECT_TRUE(p->WaitOutput("up: utun", 30s)) << p->Output();
    return p;
  };
  auto zarkel = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {bin + "/cmd/zarkel/zarkel", args[0], "--local-api", api};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return dev_.ns->Run(argv);
  };
  const std::string off = "public server: off (normal internet connection)\n";

  auto service = start();
  const std::string up = Settings(dev_);
  EXPECT_EQ(zarkel({"exit", "list"}).out, "ID  COUNTRY  CITY\n5   Germany  Berlin\n");
  auto chosen = zarkel({"exit", "5"});
  ASSERT_TRUE(chosen.ok()) << chosen.err << service->Output();
  EXPECT_THAT(chosen.out,
              ::testing::MatchesRegex("public server: Berlin, Germany \\(id 5\\) \u2014 "
                                      "connect(ed|ing) via 10\\.97\\.2\\.2:51820.*\n"));
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.4.1") << service->Output();
  EXPECT_THAT(zarkel({"exit"}).out,
              ::testing::MatchesRegex("public server: Berlin, Germany \\(id 5\\) \u2014 "
                                      "connected via 10\\.97\\.2\\.2:51820, handshake [0-9]+s "
                                      "ago, rx [0-9.]+ K?B tx [0-9.]+ K?B\n"));

  service->Signal(SIGKILL);
  EXPECT_EQ(service->Wait(10s), 128 + SIGKILL);
  service.reset();
  ASSERT_NE(Settings(dev_), up);  // the host route, the IPv6 refusal, the DNS

  // Back without the public server: the control server refuses it now.
  server_.Script("POST /api/v1/exits/connect",
                 {.status = 409, .body = R"({"error":"Berlin is full"})"});
  service = start();
  ASSERT_TRUE(service->WaitOutput("public server: ", 30s)) << service->Output();
  EXPECT_EQ(Settings(dev_), up);
  EXPECT_EQ(zarkel({"exit"}).out,
            "public server: Berlin, Germany (id 5) \u2014 not connected: Berlin is full\n");
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");

  // Killed again while connected; back with the public server, and it goes
  // as cleanly.
  ASSERT_EQ(zarkel({"exit", "5"}).exit_code, 0) << service->Output();
  service->Signal(SIGKILL);
  EXPECT_EQ(service->Wait(10s), 128 + SIGKILL);
  service = start();
  ASSERT_TRUE(service->WaitOutput("public server: Berlin, DE via 10.97.2.2:51820", 30s))
      << service->Output();
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.4.1");
  auto gone = zarkel({"exit", "off"});
  EXPECT_EQ(gone.out, off);
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_EQ(Settings(dev_), up);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Output();
  EXPECT_EQ(Settings(dev_), before);

  // The commands without a service.
  auto stopped = zarkel({"exit"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.err, ::testing::StartsWith("error: VELDOR Vrin is not running ("));
}

TEST_F(PublicServerNetns, AnotherDevicesNetwork) {
  Join(lab_, "lab", &base::SystemClock());
  // The lab's first poll says that it shares; the desk's registration
  // brings that along, and a later poll of the lab brings the desk with
  // the addresses of the desk's own first poll (without a relay nothing
  // reaches a device whose addresses are not known yet).
  ASSERT_TRUE(server_.WaitAnswered("POST /api/v1/map", 1, 20s));
  Join(dev_, "desk", &base::SystemClock());
  auto lab = lab_.d->GetStatus().Node;
  auto lab_reaches_desk = [&] {
    for (const auto& p : lab_.d->GetStatus().Peers) {
      if (p.Name == "desk" && !p.Endpoints.empty()) return true;
    }
    return false;
  };
  for (size_t n = server_.Requests("POST /api/v1/map").size() + 1; !lab_reaches_desk(); n++) {
    ASSERT_LT(n, 80u) << lab_.log.All();
    lab_.d->wakeSync();
    ASSERT_TRUE(server_.WaitAnswered("POST /api/v1/map", n, 20s)) << lab_.log.All();
  }
  ASSERT_FALSE(testing::Ping(*dev_.ns, lab.IP, 20s)) << dev_.log.All() << lab_.log.All();
  std::string before = Settings(dev_);
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");

  base::Error err;
  auto set_via = [&](uint32_t id) {
    ASSERT_FALSE(dev_.ns->Enter([&] { err = dev_.d->SetVia(base::Context::Background(), id); }));
  };
  set_via(lab.ID);
  ASSERT_FALSE(err) << err << "\n" << dev_.log.All();
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.5.2") << dev_.log.All() << lab_.log.All();
  auto share = lab_.d->GetStatus().Share;
  EXPECT_GT(share.Total, 0);
  EXPECT_GT(share.RxBytes, 0u);
  EXPECT_GT(share.TxBytes, 0u);

  // The lab stops sharing: the desk goes back to its own connection.
  size_t polls = server_.Requests("POST /api/v1/map").size();
  ASSERT_FALSE(lab_.d->SetShare(false));
  ASSERT_TRUE(server_.WaitAnswered("POST /api/v1/map", polls + 1, 20s));
  dev_.d->wakeSync();
  ASSERT_TRUE(dev_.log.WaitFor("use network: back to the normal internet connection", 1, 60s))
      << dev_.log.All();
  auto via = dev_.d->GetStatus().Via;
  ASSERT_TRUE(via);
  EXPECT_FALSE(via->Active);
  EXPECT_EQ(via->Error,
            "lab does not share its network: open VELDOR Vrin there and switch on \"Let other "
            "devices use this PC's network\" in Settings");
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");

  set_via(0);
  ASSERT_FALSE(err);
  EXPECT_EQ(Settings(dev_), before);
  EXPECT_EQ(CallerSeen(*dev_.ns), "10.97.1.2");
}

}  // namespace
}  // namespace zarkel::client

// Shared programs on loopback: 127.0.0.2 stands for the private address and
// programs listen on 127.0.0.1. The listeners are started as the tunnel
// starts them (startServices), without a tunnel or a control server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/keys/keys.h"
#include "testing/loglines.h"

namespace zarkel::client {

using namespace std::chrono_literals;

namespace {

// A program on 127.0.0.1 that reads until the caller half-closes, then
// answers "got " and what it read, and closes.
class Program {
 public:
  Program() {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    port_ = base::SplitHostPort(ln_->Addr())->second;
    thread_ = std::thread([this] {
      for (;;) {
        auto fd = ln_->Accept();
        if (!fd) return;
        base::UniqueFD c(*fd);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(c.Get(), buf, sizeof buf, 0)) > 0) got.append(buf, n);
        (void)base::SendAll(c.Get(), "got " + got);
      }
    });
  }
  ~Program() {
    ln_->Close();
    thread_.join();
  }
  int64_t port() const { return port_; }

 private:
  std::unique_ptr<base::Listener> ln_;
  int64_t port_ = 0;
  std::thread thread_;
};

// A port with nothing listening on host, other than the two the service
// keeps for itself.
int64_t freePort(const char* host = "127.0.0.2") {
  for (;;) {
    auto l = base::ListenTCP(std::string(host) + ":0");
    int64_t port = base::SplitHostPort((*l)->Addr())->second;
    if (port != 41822 && port != 41823) return port;
  }
}

base::UniqueFD dial(int64_t port, const char* host = "127.0.0.2") {
  auto fd = base::DialTCP(base::Context(), std::string(host) + ":" + std::to_string(port));
  EXPECT_TRUE(fd) << fd.error();
  return base::UniqueFD(fd ? *fd : -1);
}

// Everything the connection reads until its end (0 on a reset counts as the end).
std::string readAll(int fd) {
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  return got;
}

}  // namespace

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "services_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  Daemon& Make(std::string ip = "127.0.0.2", std::string cidr = "127.0.0.0/8",
               ListenFunc vrin_listen = nullptr) {
    State st;
    st.ServerURL = "http://127.0.0.1:1";
    st.DeviceName = "desk";
    st.PrivateKey = keys::NewPrivateKey()->String();
    st.NodeToken = "token";
    st.NodeID = 7;
    st.NodeIP = ip;
    st.NetworkCIDR = cidr;
    Config cfg;
    cfg.StateDir = dir_;
    cfg.SkipNetcfg = true;
    cfg.Clock = &clock_;
    cfg.Logf = log_.Sink();
    cfg.VrinListen = std::move(vrin_listen);
    daemon_ = std::make_unique<Daemon>(st, cfg);
    return *daemon_;
  }
  // The tunnel's part: listeners on the held State's private address.
  void TunnelUp(Daemon& d) {
    auto st = *Held(d);
    d.startServices(st, *base::ParseAddr(st.NodeIP));
  }
  static void TunnelDown(Daemon& d) { d.stopServices(); }
  static std::optional<State> Held(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.st_;
  }
  static void Guests(Daemon& d, std::vector<control::Node> guests) {
    std::lock_guard lock(d.mu_);
    d.guest_list_ = std::move(guests);
  }
  static void Limits(Daemon& d, base::Duration idle, size_t cap) { d.setServiceLimits(idle, cap); }
  static ServiceStatus Entry(Daemon& d, int64_t port) {
    for (auto& s : d.GetStatus().Services.value_or(std::vector<ServiceStatus>{})) {
      if (s.Port == port) return s;
    }
    ADD_FAILURE() << "no entry on port " << port;
    return {};
  }
  // Adds an entry and waits until its listener has made up its mind.
  void Share(Daemon& d, control::Service s) {
    size_t before = log_.Count("share program");
    ASSERT_FALSE(d.AddService(s));
    ASSERT_TRUE(log_.WaitFor("share program", before + 1)) << log_.All();
  }

  std::string dir_;
  base::FakeClock clock_;
  testing::LogLines log_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, ForwardsBothWaysWithHalfCloseAndCounts) {
  Program program;
  Daemon& d = Make();
  TunnelUp(d);
  int64_t port = freePort();
  Share(d, {.Name = "files", .Port = port, .Scheme = "http", .TargetPort = program.port()});
  EXPECT_TRUE(log_.Lines().back().ends_with("127.0.0.2:" + std::to_string(port) +
                                            " \u2192 127.0.0.1:" + std::to_string(program.port())))
      << log_.All();

  auto c = dial(port);
  ASSERT_EQ(base::SendAll(c.Get(), "hello"), 0);
  ::shutdown(c.Get(), SHUT_WR);  // the program answers only after our end of stream
  EXPECT_EQ(readAll(c.Get()), "got hello");
  ServiceStatus s = Entry(d, port);
  EXPECT_EQ(s.Address, "http://127.0.0.2:" + std::to_string(port) + "/");
  EXPECT_EQ(s.Total, 1);
  EXPECT_EQ(s.Error, "");

  // The same entry again keeps the listener and its counters.
  ASSERT_FALSE(d.AddService({.Name = "files", .Port = port, .Scheme = "http",
                             .TargetPort = program.port()}));
  EXPECT_EQ(Entry(d, port).Total, 1);
}

// On a userspace network the private address exists only there: programs
// are shared through that network's listener (here one on 127.0.0.2).
TEST_F(DaemonTest, ListensThroughTheUserspaceNetwork) {
  Program program;
  int64_t port = freePort();
  std::vector<std::string> asked;
  Daemon& d = Make("100.64.0.7", "0.0.0.0/0",
                   [&](std::string_view addr) -> base::Result<std::unique_ptr<base::Listener>> {
                     asked.emplace_back(addr);
                     return base::ListenTCP("127.0.0.2:" + std::to_string(port));
                   });
  TunnelUp(d);
  Share(d, {.Name = "files", .Port = port, .Scheme = "http", .TargetPort = program.port()});
  EXPECT_EQ(asked, std::vector<std::string>{"100.64.0.7:" + std::to_string(port)});
  EXPECT_EQ(Entry(d, port).Error, "");
  auto c = dial(port);
  ASSERT_EQ(base::SendAll(c.Get(), "hi"), 0);
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(readAll(c.Get()), "got hi");
}

// A listener whose accepts fail a number of times first (out of
// descriptors), then take connections from the real one.
class FailingAccepts : public base::Listener {
 public:
  FailingAccepts(std::unique_ptr<base::Listener> real, int failures)
      : real_(std::move(real)), failures_(failures) {}
  base::Result<int> Accept() override {
    if (failures_ > 0) {
      failures_--;
      return std::unexpected(base::Errno("accept", "", EMFILE));
    }
    return real_->Accept();
  }
  void Close() override { real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }

 private:
  std::unique_ptr<base::Listener> real_;
  int failures_;
};

// A failed accept does not end the sharing: it shows in the entry and the
// log, and the listener tries again after a pause.
TEST_F(DaemonTest, FailedAcceptsAreReportedAndRetried) {
  Program program;
  int64_t port = freePort();
  Daemon& d = Make("127.0.0.2", "127.0.0.0/8",
                   [&](std::string_view) -> base::Result<std::unique_ptr<base::Listener>> {
                     auto real = base::ListenTCP("127.0.0.2:" + std::to_string(port));
                     if (!real) return std::unexpected(real.error());
                     return std::make_unique<FailingAccepts>(std::move(*real), 1);
                   });
  TunnelUp(d);
  Share(d, {.Name = "files", .Port = port, .TargetPort = program.port()});
  const std::string failed = "share program \"files\": cannot take connections";
  ASSERT_TRUE(log_.WaitFor(failed)) << log_.All();
  EXPECT_NE(Entry(d, port).Error.find("cannot take connections: accept"), std::string::npos);
  clock_.BlockUntilWaiters(1);  // the pause before the next try
  clock_.Advance(std::chrono::seconds(1));
  auto c = dial(port);
  ASSERT_EQ(base::SendAll(c.Get(), "hi"), 0);
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(readAll(c.Get()), "got hi");
  EXPECT_EQ(Entry(d, port).Error, "");
}

TEST_F(DaemonTest, RemovalDownAndLimitsCutLiveConnections) {
  Program program;
  Daemon& d = Make();
  TunnelUp(d);
  int64_t a = freePort(), b = freePort();
  Share(d, {.Name = "a", .Port = a, .TargetPort = program.port()});
  Share(d, {.Name = "b", .Port = b, .TargetPort = program.port()});

  auto ca = dial(a);
  auto cb = dial(b);
  ASSERT_EQ(base::SendAll(ca.Get(), "x"), 0);
  ASSERT_EQ(base::SendAll(cb.Get(), "y"), 0);

  // Removal returns once the connection is cut: nothing more arrives.
  ASSERT_FALSE(d.RemoveService(a));
  EXPECT_EQ(readAll(ca.Get()), "");
  EXPECT_FALSE(base::DialTCP(base::Context(), "127.0.0.2:" + std::to_string(a)));
  // So does the tunnel going down (a logout takes it down the same way).
  TunnelDown(d);
  EXPECT_EQ(readAll(cb.Get()), "");

  // An idle connection is closed; over the cap a new one is closed at once.
  Limits(d, 50ms, 1);
  TunnelUp(d);
  ASSERT_TRUE(log_.WaitFor("share program \"b\": 127.0.0.2", 2)) << log_.All();
  auto first = dial(b);
  ASSERT_EQ(base::SendAll(first.Get(), "z"), 0);
  auto second = dial(b);
  EXPECT_EQ(readAll(second.Get()), "");
  EXPECT_EQ(readAll(first.Get()), "");  // ends by the idle limit, unanswered
  EXPECT_EQ(Entry(d, b).Total, 1);
}

// A program that stops reading does not hold the connection for ever: a
// send that moves nothing for the idle limit ends it and frees its slot.
TEST_F(DaemonTest, ReceiverThatStopsReadingIsCut) {
  // Connections to it wait in its queue: nobody ever reads them.
  auto deaf = std::move(*base::ListenTCP("127.0.0.1:0"));
  int64_t target = base::SplitHostPort(deaf->Addr())->second;
  Daemon& d = Make();
  Limits(d, 300ms, 1);
  TunnelUp(d);
  int64_t port = freePort();
  Share(d, {.Name = "deaf", .Port = port, .TargetPort = target});
  auto c = dial(port);
  ASSERT_EQ(::fcntl(c.Get(), F_SETFL, O_NONBLOCK), 0);
  // Sends until every buffer on the way is full.
  std::string chunk(64 << 10, 'x');
  for (;;) {
    ssize_t n = ::send(c.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) break;  // already cut
  }
  pollfd p{c.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the connection was never cut";
  EXPECT_EQ(Entry(d, port).Flows, 0);
}

TEST_F(DaemonTest, ListenAndTargetErrors) {
  Program program;
  Daemon& d = Make();
  TunnelUp(d);

  // A program listening on all addresses at the shared port.
  auto everywhere = std::move(*base::ListenTCP("0.0.0.0:0"));
  int64_t busy = base::SplitHostPort(everywhere->Addr())->second;
  Share(d, {.Name = "own", .Port = busy});
  ServiceStatus own = Entry(d, busy);
  EXPECT_TRUE(own.Direct);
  EXPECT_EQ(own.Error, "");
  EXPECT_EQ(own.Total, 0);

  Share(d, {.Name = "other", .Port = busy, .TargetPort = program.port()});
  ServiceStatus other = Entry(d, busy);
  EXPECT_FALSE(other.Direct);
  EXPECT_EQ(other.Error, "port " + std::to_string(busy) +
                             " is already used on this PC; share it on another port");

  // A target that refuses: the caller is cut, nothing is counted.
  int64_t closed = freePort("127.0.0.1");
  int64_t port = freePort();
  Share(d, {.Name = "gone", .Port = port, .TargetPort = closed});
  auto c = dial(port);
  EXPECT_EQ(readAll(c.Get()), "");
  ServiceStatus gone = Entry(d, port);
  EXPECT_EQ(gone.Total, 0);
  EXPECT_TRUE(gone.Error.starts_with("the program is not answering on port " +
                                     std::to_string(closed) + " ("))
      << gone.Error;
  EXPECT_NE(gone.Error.find("refused"), std::string::npos) << gone.Error;
}

TEST_F(DaemonTest, AddressNotAvailableAfterTenTries) {
  // 192.0.2.1 (documentation range) is on no interface: binding fails and
  // nothing is ever sent.
  Daemon& d = Make("192.0.2.1", "192.0.2.0/24");
  TunnelUp(d);
  ASSERT_FALSE(d.AddService({.Name = "web", .Port = 8080}));
  // Each pause between tries ends when the clock moves on.
  while (log_.Count("share program \"web\"") == 0) {
    if (clock_.Waiters() > 0) {
      clock_.Advance(500ms);
    } else {
      std::this_thread::yield();
    }
  }
  std::string err = Entry(d, 8080).Error;
  EXPECT_TRUE(err.starts_with("cannot listen on 192.0.2.1:8080: ")) << err;
  EXPECT_NE(base::ToLower(err).find("cannot assign"), std::string::npos) << err;
}

TEST_F(DaemonTest, OnlyMembersOfTheNetworkAreForwarded) {
  Program program;
  struct Case {
    const char* name;
    const char* cidr;
    bool guest;
    std::string want;
  } cases[] = {
      {"member", "127.0.0.0/8", false, "got "},
      {"outside the range", "127.0.0.2/32", false, ""},
      {"guest", "127.0.0.0/8", true, ""},
  };
  for (const auto& c : cases) {
    Daemon& d = Make("127.0.0.2", c.cidr);
    if (c.guest) Guests(d, {control::Node{.ID = 9, .IP = "127.0.0.1"}});
    TunnelUp(d);
    int64_t port = freePort();
    Share(d, {.Name = "p", .Port = port, .TargetPort = program.port()});
    auto conn = dial(port);
    ::shutdown(conn.Get(), SHUT_WR);
    EXPECT_EQ(readAll(conn.Get()), c.want) << c.name;
  }
}

TEST_F(DaemonTest, ListEditsAndTheirRefusals) {
  Daemon& d = Make();  // the tunnel is down: entries are kept, nothing listens
  EXPECT_NE(base::json::Encode(d.GetStatus()).find(R"("services":[])"), std::string::npos);
  for (int64_t port = 1; port <= 20; port++) {
    ASSERT_FALSE(d.AddService({.Name = "p" + std::to_string(port), .Port = 1000 + port}));
  }
  // Replacing one of twenty keeps twenty and moves it to the end.
  ASSERT_FALSE(d.AddService({.Name = "again", .Port = 1001}));
  auto list = d.GetStatus().Services.value_or(std::vector<ServiceStatus>{});
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back().Name, "again");
  EXPECT_EQ(list.back().Flows, 0);

  struct Case {
    control::Service add;
    std::string want;
  } refusals[] = {
      {{.Name = "new", .Port = 2000}, "at most 20 programs can be shared"},
      {{.Name = "api", .Port = 41821}, "the service's own local API cannot be shared"},
      {{.Name = "api", .Port = 80, .TargetPort = 41821},
       "the service's own local API cannot be shared"},
      {{.Name = "", .Port = 80}, "give the program a name"},
  };
  for (const auto& c : refusals) {
    auto err = d.AddService(c.add);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(d.RemoveService(9).Message(), "no program is shared on port 9");
  EXPECT_EQ(d.GetStatus().Services, list);


  // Saved: a daemon made from the folder has the list.
  auto saved = LoadState(dir_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->Services.size(), 20u);

  Daemon none(std::nullopt, Config{});
  // The list is null only without a State.
  EXPECT_NE(base::json::Encode(none.GetStatus()).find(R"("services":null)"), std::string::npos);
  EXPECT_TRUE(base::Is(none.AddService({.Name = "x", .Port = 80}), errNotLoggedIn));
  EXPECT_TRUE(base::Is(none.RemoveService(80), errNotLoggedIn));
}

}  // namespace zarkel::client

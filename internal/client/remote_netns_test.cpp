// Remote desktop between two daemons on system TUN devices, each in a
// network namespace of its own, with the control server and the relay in a
// third. Each PC runs its local API and a screen agent on loopback, which
// it registers with its service as the tray does; the agent shows a test
// screen and takes a test input. The viewer is the app page's side: a
// WebSocket to the local API of a.
//
//   a (10.98.1.2) ---- hub (10.98.1.1, 10.98.2.1; services on 10.98.0.1) ---- b (10.98.2.2)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/caller.h"
#include "internal/client/daemon.h"
#include "internal/client/daemon_netns_harness_test.h"
#include "internal/client/local.h"
#include "internal/client/local_server.h"
#include "internal/client/remote_desk.h"
#include "internal/remote/fakes_test.h"
#include "internal/remote/host.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/relayserver.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace fakes = remote::fakes;

constexpr std::string_view kMap = "POST /api/v1/map";
constexpr std::string_view kBeat = "POST /api/v1/remote/session/beat";
constexpr std::string_view kEnd = "POST /api/v1/remote/session/end";

// What a PC's agent shows and takes: every session's screen and input
// lead to these.
struct TestDesk {
  fakes::FakeScreen screen{64, 48};
  fakes::FakeInput input;
};

class deskScreen final : public remote::Screen {
 public:
  explicit deskScreen(fakes::FakeScreen& s) : s_(s) {}
  base::Error Capture(std::span<uint8_t> buf) override { return s_.Capture(buf); }
  base::Error Close() override { return s_.Close(); }
  remote::Cursor Cursor() override { return s_.Cursor(); }
  base::Result<remote::ScreenSize> Size() override { return s_.Size(); }

 private:
  fakes::FakeScreen& s_;
};

class deskInput final : public remote::Input {
 public:
  explicit deskInput(fakes::FakeInput& i) : i_(i) {}
  base::Error Key(const remote::Key& k) override { return i_.Key(k); }
  base::Error Mouse(const remote::Mouse& m, uint32_t w, uint32_t h) override {
    return i_.Mouse(m, w, h);
  }
  void Release() override { i_.Release(); }

 private:
  fakes::FakeInput& i_;
};

// One PC: its daemon, its local API and its screen agent.
struct PC {
  NetnsHost h;
  std::unique_ptr<LocalServer> api;
  TestDesk desk;
  std::unique_ptr<remote::Host> agent;
  std::thread serving;

  Status status() { return h.d->GetStatus(); }

  void Stop() {
    if (api) api->Close();
    if (agent) agent->Close();
    if (serving.joinable()) serving.join();
    if (h.d) h.d->Stop();
    h.d.reset();
  }
};

// The app page's viewer: remote-desktop messages over a WebSocket to the
// local API. Messages are cut from the bytes, whatever the WebSocket's own
// message boundaries. A viewer that hears nothing for long is cut, so that
// a broken test fails instead of hanging.
class pageViewer final : public remote::ByteReader, public remote::ByteWriter {
 public:
  pageViewer() : w_(*this) {}
  ~pageViewer() { watchdog_.Release(); }

  base::Error Open(const testing::Netns& ns, const std::string& api, const std::string& target) {
    auto hp = base::SplitHostPort(api);
    if (!hp) return hp.error();
    boost::system::error_code ec;
    if (auto err = ns.Enter([&] {
          ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), hp->second}, ec);
          if (ec) return;
          ws_.set_option(websocket::stream_base::decorator([api](websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, "http://" + api);
          }));
          ws_.handshake(api, target, ec);
        })) {
      return err;
    }
    if (ec) return base::NewError("websocket: " + ec.message());
    ws_.binary(true);
    int fd = ws_.next_layer().native_handle();
    std::tie(life_, cancel_) = base::WithTimeout(base::Context::Background(), 60s);
    watchdog_ = life_.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == in_.size()) {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec == websocket::error::closed) return 0;
      if (ec) return std::unexpected(base::NewError("websocket: " + ec.message()));
      auto data = b.cdata();
      in_.assign(static_cast<const char*>(data.data()), data.size());
      at_ = 0;
    }
    size_t n = std::min(buf.size(), in_.size() - at_);
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Write(std::string_view data) override {
    boost::system::error_code ec;
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return base::NewError("websocket: " + ec.message());
    return {};
  }

  remote::Message Next() {
    auto m = remote::Read(*this);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : remote::Message{0xff, ""};
  }
  // The next message of type, past the screen updates.
  remote::Message NextOf(uint8_t type) {
    for (;;) {
      auto m = remote::Read(*this);
      if (!m) {
        ADD_FAILURE() << "no message of type " << int(type) << ": " << m.error();
        return remote::Message{0xff, ""};
      }
      if (m->type == type) return *m;
    }
  }
  // Reads past whatever is still on its way until the stream ends; the end
  // message it carried, if any.
  std::optional<std::string> Ended() {
    std::optional<std::string> end;
    for (;;) {
      auto m = remote::Read(*this);
      if (!m) {
        EXPECT_FALSE(life_.Done()) << "the view did not end";
        return end;
      }
      if (m->type == remote::kEnd) end = remote::DecodeText(m->payload).value_or("<malformed>");
    }
  }
  void Send(uint8_t type, std::string_view payload = {}) { EXPECT_FALSE(w_.Write(type, payload)); }
  // A ping answered by the agent: what was sent before it has been applied.
  void Sync() {
    Send(remote::kPing);
    NextOf(remote::kPong);
  }
  void Close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  std::string in_;
  size_t at_ = 0;
  remote::Writer w_;
  base::Context life_;
  base::CancelFunc cancel_;
  base::CancelHook watchdog_;
};

// A shell command line run by an unprivileged account.
std::vector<std::string> asNobody(const std::string& script) {
  return {"setpriv", "--reuid",      "65534", "--regid", "65534",
          "--clear-groups", "bash", "-c",    script};
}

class RemoteNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (auto [host, label] : {std::pair{&hub_, "rhub"}, {&a_.h, "rma"}, {&b_.h, "rmb"}}) {
      ASSERT_FALSE(host->Create(label));
    }
    ASSERT_FALSE(testing::Link(*hub_.ns, "ha", "10.98.1.1/24", *a_.h.ns, "eth0", "10.98.1.2/24"));
    ASSERT_FALSE(testing::Link(*hub_.ns, "hb", "10.98.2.1/24", *b_.h.ns, "eth0", "10.98.2.2/24"));
    ASSERT_FALSE(hub_.ns->MustRun({"ip", "addr", "add", "10.98.0.1/32", "dev", "lo"}));
    ASSERT_FALSE(hub_.ns->MustRun({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_FALSE(a_.h.ns->MustRun({"ip", "route", "add", "default", "via", "10.98.1.1"}));
    ASSERT_FALSE(b_.h.ns->MustRun({"ip", "route", "add", "default", "via", "10.98.2.1"}));

    base::Error err;
    ASSERT_FALSE(hub_.ns->Enter([&] {
      testing::FakeControlOptions copts;
      copts.listen = "10.98.0.1:0";
      if ((err = server_.Start(copts))) return;
      testing::RelayServerOptions ropts;
      ropts.listen = "10.98.0.1:0";
      ropts.token_of = testing::TokensOf(server_);
      err = relay_.Start(std::move(ropts));
    }));
    ASSERT_FALSE(err);
    server_.AddAccount("ann@example.com", "secret");
    server_.AddAccount("bob@example.com", "secret");
    server_.SetRelayAddr(relay_.Addr().String());

    std::string tmpl = (std::filesystem::temp_directory_path() / "remote_netns.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }

  void TearDown() override {
    a_.Stop();
    b_.Stop();
    relay_.Stop();
    server_.Stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    for (const auto& dir : pipe_dirs_) std::filesystem::remove_all(dir);
  }

  // Starts the PC's daemon in its namespace, logs it in to the account of
  // email, serves its local API and registers its screen agent through it.
  void Join(PC& pc, std::string_view name, std::string email) {
    Config cfg = pc.h.Cfg(root_ + "/" + std::string(name));
    cfg.RemoteBeat = 1s;
    base::Error err;
    ASSERT_FALSE(pc.h.ns->Enter([&] {
      pc.h.d = std::make_unique<Daemon>(std::nullopt, cfg);
      if ((err = pc.h.d->Start(base::Context::Background()))) return;
      if ((err = pc.h.d->Login(base::Context::Background(), server_.URL(), email, "secret",
                               name))) {
        return;
      }
      auto api = newLocalServer(*pc.h.d, "127.0.0.1:0");
      if (!api) {
        err = api.error();
        return;
      }
      pc.api = std::move(*api);
      remote::SessionHooks hooks;
      hooks.name = [name = std::string(name)] { return name; };
      hooks.new_screen = [&pc]() -> base::Result<std::unique_ptr<remote::Screen>> {
        return std::make_unique<deskScreen>(pc.desk.screen);
      };
      hooks.new_input = [&pc] { return std::make_unique<deskInput>(pc.desk.input); };
      hooks.show_banner = [](const std::string&, std::function<void()>) {
        return std::function<void()>([] {});
      };
      hooks.new_display = [] { return std::unique_ptr<remote::Display>(); };
      // Pending connections are capped per local account, as the tray's are.
      remote::HostOptions opts;
      opts.account = [](int fd) -> std::optional<uint32_t> {
        auto uid = peerUID(fd);
        return uid ? std::optional<uint32_t>(*uid) : std::nullopt;
      };
      auto host = remote::NewHostWith(std::move(hooks), std::move(opts));
      if (!host) {
        err = host.error();
        return;
      }
      pc.agent = std::move(*host);
      pc.serving = std::thread([h = pc.agent.get()] { h->Serve(); });
      err = NewLocal(pc.api->Addr()).RegisterAgent(pc.agent->Port(), pc.agent->Token());
    }));
    ASSERT_FALSE(err) << err << "\n" << pc.h.log.All();
  }

  // a (alpha) and b (beta) on one account's network, b allowing remote
  // control and a knowing it.
  void JoinOneNetwork() {
    Join(a_, "alpha", "ann@example.com");
    Join(b_, "beta", "ann@example.com");
    ASSERT_FALSE(b_.h.d->remote().SetRemote(true));
    uint32_t b_id = b_.status().Node.ID;
    SyncUntil([&] {
      for (const auto& p : a_.status().Peers) {
        if (p.ID == b_id && p.RemoteCtl) return true;
      }
      return false;
    });
  }

  // Lets both PCs poll until pred holds.
  void SyncUntil(const std::function<bool()>& pred) {
    for (size_t n = server_.Requests(kMap).size() + 2; !pred(); n += 2) {
      ASSERT_LT(n, 80u) << a_.h.log.All() << "\n" << b_.h.log.All();
      a_.h.d->wakeSync();
      b_.h.d->wakeSync();
      ASSERT_TRUE(server_.WaitAnswered(kMap, n));
    }
  }

  // Opens a viewer on a's local API.
  void View(pageViewer& v, const std::string& query) {
    base::Error err = v.Open(*a_.h.ns, a_.api->Addr(), "/remote/view?" + query);
    ASSERT_FALSE(err) << err;
  }

  // The viewer is shown b's screen: a first whole frame, then the change
  // made to it; what it types reaches b's input.
  void ExpectScreenAndInput(pageViewer& v) {
    auto first = fakes::FrameOf(v.NextOf(remote::kFrame));
    ASSERT_FALSE(first.rects.empty());
    b_.desk.screen.Poke(40, 30);
    bool seen = false;
    while (!seen && !::testing::Test::HasFailure()) {
      for (const auto& r : fakes::RectsOf(v.NextOf(remote::kFrame))) {
        seen = seen || (r.x <= 40 && 40 < r.x + r.w && r.y <= 30 && 30 < r.y + r.h);
      }
    }
    v.Send(remote::kMouse, remote::Encode(remote::Mouse{12, 34, 1, 0, 0}));
    v.Sync();
    std::lock_guard lock(b_.desk.input.mu);
    ASSERT_EQ(b_.desk.input.mice.size(), 1u);
    EXPECT_EQ(b_.desk.input.mice[0].mouse.x, 12);
    EXPECT_EQ(b_.desk.input.mice[0].mouse.y, 34);
    b_.desk.input.mice.clear();
  }

  // A named pipe that a program of another account can write to say how
  // it stands; empty when it cannot be made. Its folder goes at the end.
  std::string sayingPipe() {
    std::string dir = (std::filesystem::temp_directory_path() / "remote_said.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return "";
    pipe_dirs_.push_back(dir);
    std::string fifo = dir + "/said";
    // Modes set apart from making them, whatever the umask.
    if (::chmod(dir.c_str(), 0755) != 0 || ::mkfifo(fifo.c_str(), 0600) != 0 ||
        ::chmod(fifo.c_str(), 0666) != 0) {
      return "";
    }
    return fifo;
  }
  // What the next writer of the pipe says.
  static std::string heard(const std::string& fifo) {
    std::ifstream in(fifo);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  NetnsHost hub_;
  PC a_, b_;
  testing::FakeControl server_;
  testing::RelayServer relay_;
  std::string root_;
  std::vector<std::string> pipe_dirs_;
};

// Inside one network: a views b once with the PIN, until b switches remote
// control off, and once with an unattended grant, until b takes it back.
TEST_F(RemoteNetns, ViewerReachesAnotherDevicesAgentByPINAndByGrant) {
  JoinOneNetwork();
  uint32_t b_id = b_.status().Node.ID;
  const std::string by_id = "id=" + std::to_string(b_id);

  {
    pageViewer v;
    View(v, by_id);
    auto prompt = v.Next();
    ASSERT_EQ(prompt.type, remote::kPINPrompt) << a_.h.log.All() << b_.h.log.All();
    std::string pin = b_.status().Remote.PIN;
    std::string wrong = pin;
    wrong[0] = pin[0] == '0' ? '1' : '0';
    v.Send(remote::kPINAnswer, remote::Encode(wrong));
    EXPECT_EQ(fakes::TextOf(v.Next()), "That PIN is not right. 2 more tries.");
    v.Send(remote::kPINAnswer, remote::Encode(pin));
    auto hello = v.Next();
    ASSERT_EQ(hello.type, remote::kHello);
    EXPECT_EQ(b_.status().Remote.Active, 1);
    EXPECT_NE(b_.status().Remote.PIN, pin);
    ExpectScreenAndInput(v);
    ASSERT_FALSE(b_.h.d->remote().SetRemote(false));
    v.Ended();
    ASSERT_TRUE(b_.h.log.WaitFor("remote desktop: alpha stopped viewing this PC"));
    EXPECT_EQ(b_.status().Remote.Active, 0);
  }

  ASSERT_FALSE(b_.h.d->remote().SetRemote(true));
  ASSERT_FALSE(b_.h.d->remote().SetUnattended("alpha", true));
  {
    pageViewer v;
    View(v, by_id);
    ASSERT_EQ(v.Next().type, remote::kHello) << a_.h.log.All() << b_.h.log.All();
    ExpectScreenAndInput(v);
    // Another local account of alpha reaches the port too, but the grant
    // is alpha's service's: it is asked for the PIN.
    auto first = a_.h.ns->Run(asNobody(
        "exec 3<>/dev/tcp/" + b_.status().Node.IP + "/41823 && head -c 1 <&3 | od -An -tu1"));
    EXPECT_TRUE(first.ok()) << first.error << first.out << first.err;
    EXPECT_EQ(base::TrimSpace(first.out), std::to_string(remote::kPINPrompt));
    ASSERT_FALSE(b_.h.d->remote().SetUnattended("alpha", false));
    v.Ended();
  }
  EXPECT_TRUE(b_.h.log.WaitFor("remote desktop: alpha is viewing this PC (with unattended access)"));
}

// A PC of another account is reached through a session the control server
// grants for its Vrin ID and PIN. The guest it makes reaches the viewer
// port only; the heartbeat keeps the session, closing the view ends it
// with a report, and the server's refusal of a heartbeat ends the next one
// with the server's text.
TEST_F(RemoteNetns, GuestSessionThroughTheControlServer) {
  Join(a_, "alpha", "ann@example.com");
  Join(b_, "gamma", "bob@example.com");
  ASSERT_FALSE(b_.h.d->remote().SetRemote(true));
  Status bs = b_.status();
  // The server holds the proof of b's PIN of the moment.
  auto proven = [&] {
    auto m = server_.LastMap(bs.Node.ID);
    std::string pin = b_.status().Remote.PIN;
    return m && m->PIN && m->PIN->Hash == control::PINHash(m->PIN->Salt, pin);
  };
  auto connect = [&]() -> int64_t {
    SyncUntil(proven);
    base::Result<control::Session> sess;
    EXPECT_FALSE(a_.h.ns->Enter([&] {
      sess = a_.h.d->remote().ConnectRemote(base::Context::Background(), bs.Node.VrinID,
                                            b_.status().Remote.PIN);
    }));
    EXPECT_TRUE(sess) << sess.error();
    if (!sess) return 0;
    EXPECT_TRUE(sess->Guest);
    // b learns of the session with its next poll.
    SyncUntil([&] {
      for (const auto& s : b_.status().Remote.Sessions) {
        if (s.ID == sess->ID) return true;
      }
      return false;
    });
    return sess->ID;
  };

  int64_t first = connect();
  ASSERT_NE(first, 0);
  {
    pageViewer v;
    View(v, "session=" + std::to_string(first));
    // The service answered b's PIN prompt itself.
    ASSERT_EQ(v.Next().type, remote::kHello) << a_.h.log.All() << b_.h.log.All();
    ExpectScreenAndInput(v);
    EXPECT_TRUE(b_.h.log.WaitFor("remote desktop: alpha is viewing this PC (with the PIN, by Vrin ID)"));

    // The guest reaches the viewer port and nothing else of b.
    std::unique_ptr<base::Listener> other;
    ASSERT_FALSE(b_.h.ns->Enter([&] {
      auto l = base::ListenTCP(bs.Node.IP + ":41830");
      ASSERT_TRUE(l) << l.error();
      other = std::move(*l);
    }));
    ASSERT_FALSE(a_.h.ns->Enter([&] {
      for (auto [port, open] : {std::pair{41823, true}, {41830, false}}) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
        auto fd = base::DialTCP(ctx, base::JoinHostPort(bs.Node.IP, port));
        EXPECT_EQ(fd.has_value(), open) << port;
        if (fd) ::close(*fd);
      }
    }));

    size_t beats = server_.Requests(kBeat).size();
    ASSERT_TRUE(server_.WaitAnswered(kBeat, beats + 1));
    v.Close();
    v.Ended();
  }
  ASSERT_TRUE(server_.WaitRequests(kEnd, 1)) << a_.h.log.All();
  EXPECT_NE(server_.Requests(kEnd)[0].body.find(std::to_string(first)), std::string::npos);

  int64_t second = connect();
  ASSERT_NE(second, 0);
  {
    pageViewer v;
    View(v, "session=" + std::to_string(second));
    ASSERT_EQ(v.Next().type, remote::kHello) << a_.h.log.All() << b_.h.log.All();
    server_.Script(std::string(kBeat),
                   {.status = 410, .body = R"({"error":"the other PC ended the session"})"});
    EXPECT_EQ(v.Ended(), "the other PC ended the session");
  }
  ASSERT_TRUE(a_.h.log.WaitFor("remote desktop: session " + std::to_string(second) +
                               " with gamma ended: the other PC ended the session"))
      << a_.h.log.All();
  EXPECT_EQ(server_.Requests(kEnd).size(), 1u);  // the server ended it: nothing to report
}

// When the viewing device logs out its own view ends with the reason, and
// the viewed PC cuts the viewer once the device has left its network
// (unless the device's own close of the view reached it first).
TEST_F(RemoteNetns, ViewsEndWithTheViewingDevicesLogout) {
  JoinOneNetwork();
  uint32_t b_id = b_.status().Node.ID;
  ASSERT_FALSE(b_.h.d->remote().SetUnattended("alpha", true));

  pageViewer v;
  View(v, "id=" + std::to_string(b_id));
  ASSERT_EQ(v.Next().type, remote::kHello) << a_.h.log.All() << b_.h.log.All();
  base::Error err;
  ASSERT_FALSE(a_.h.ns->Enter([&] { err = a_.h.d->Logout(base::Context::Background()); }));
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(v.Ended(), "VELDOR Vrin disconnected");

  auto gone = [&] {
    for (const auto& p : b_.status().Peers) {
      if (p.Name == "alpha") return false;
    }
    return true;
  };
  for (size_t n = server_.Requests(kMap).size() + 1; !gone(); n++) {
    ASSERT_LT(n, 80u) << b_.h.log.All();
    b_.h.d->wakeSync();
    ASSERT_TRUE(server_.WaitAnswered(kMap, n));
  }
  ASSERT_TRUE(b_.h.log.WaitFor("remote desktop: alpha stopped viewing this PC"))
      << b_.h.log.All();
  // Alpha's own close of the view may still reach b on its way out (on a
  // loaded machine it can); else b cuts the view once alpha has left.
  const std::string log = b_.h.log.All();
  const size_t left = log.find("sync: peer list changed (0 peers)");
  ASSERT_NE(left, std::string::npos) << log;
  if (log.find("remote desktop: alpha stopped viewing this PC") > left) {
    EXPECT_NE(log.find("remote desktop: alpha cut: that device left this network"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(b_.status().Remote.Active, 0);
}

// Another local account of b floods its screen agent's port with
// connections, some held without a token and some closed at once: every
// view still gets its hello and b's screen, and ends cleanly.
TEST_F(RemoteNetns, AnotherAccountsFloodOfTheAgentPortSparesEveryView) {
  JoinOneNetwork();
  uint32_t b_id = b_.status().Node.ID;
  ASSERT_FALSE(b_.h.d->remote().SetUnattended("alpha", true));

  // The flooder says on a named pipe once it has made its first connection.
  std::string fifo = sayingPipe();
  ASSERT_FALSE(fifo.empty());
  const std::string flood =
      "exec /usr/bin/python3 -c 'import socket, sys\n"
      "held, n = [], 0\n"
      "while True:\n"
      "  try:\n"
      "    s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
      "  except OSError:\n"
      "    continue\n"
      "  n += 1\n"
      "  if n % 2: s.close()\n"
      "  else: held.append(s)\n"
      "  if len(held) > 64: held.pop(0).close()\n"
      "  if n == 1: open(sys.argv[2], \"w\").write(\"flooding\")\n' " +
      std::to_string(b_.agent->Port()) + " " + fifo;
  auto flooder = b_.h.ns->Start(asNobody(flood));
  ASSERT_TRUE(flooder) << flooder.error();
  ASSERT_EQ(heard(fifo), "flooding");

  for (size_t i = 1; i <= 6 && !HasFailure(); i++) {
    SCOPED_TRACE("view " + std::to_string(i));
    pageViewer v;
    View(v, "id=" + std::to_string(b_id));
    auto hello = v.Next();
    ASSERT_EQ(hello.type, remote::kHello)
        << fakes::TextOf(hello) << "\n" << a_.h.log.All() << b_.h.log.All();
    ExpectScreenAndInput(v);
    v.Close();
    EXPECT_EQ(v.Ended(), std::nullopt);
    ASSERT_TRUE(b_.h.log.WaitFor("remote desktop: alpha stopped viewing this PC", i))
        << b_.h.log.All();
  }
  EXPECT_TRUE((*flooder)->Running());  // it flooded to the end
  (*flooder)->Stop();
}

// The viewer port stays the service's. A program of another account that
// listened on it before the service started is named in the log, and the
// service takes the port once it is gone; while the network is down no
// other program can take it.
TEST_F(RemoteNetns, NoOtherProgramTakesTheViewerPort) {
  // The squatter says on a named pipe whether it listens.
  std::string fifo = sayingPipe();
  ASSERT_FALSE(fifo.empty());
  const std::string squat =
      "exec /usr/bin/python3 -c 'import socket, sys, time\n"
      "s = socket.socket()\n"
      "try:\n"
      "  s.bind((\"0.0.0.0\", 41823)); s.listen(); said = \"listening\"\n"
      "except OSError as e:\n"
      "  said = str(e)\n"
      "open(sys.argv[1], \"w\").write(said)\n"
      "time.sleep(600)\n' " + fifo;
  auto said = [&] { return heard(fifo); };

  auto squatter = b_.h.ns->Start(asNobody(squat));
  ASSERT_TRUE(squatter) << squatter.error();
  ASSERT_EQ(said(), "listening");
  Join(b_, "beta", "ann@example.com");
  ASSERT_FALSE(b_.h.d->remote().SetRemote(true));
  ASSERT_TRUE(b_.h.log.WaitFor("remote desktop: cannot listen for viewers on ")) << b_.h.log.All();
  EXPECT_THAT(b_.h.log.All(),
              ::testing::HasSubstr("another program holds port 41823, one of nobody (uid 65534)"));
  // The status tells it too.
  EXPECT_THAT(b_.status().Remote.ListenError,
              ::testing::HasSubstr("another program holds port 41823, one of nobody (uid 65534)"));
  (*squatter)->Stop();
  ASSERT_TRUE(b_.h.log.WaitFor("remote desktop: ready for viewers on")) << b_.h.log.All();
  EXPECT_EQ(b_.status().Remote.ListenError, "");

  // Down, the port is still not free for others.
  b_.h.d->Down();
  auto again = b_.h.ns->Start(asNobody(squat));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(said(), "[Errno 98] Address already in use");
  (*again)->Stop();
}

}  // namespace
}  // namespace zarkel::client

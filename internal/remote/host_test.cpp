// The loopback host on 127.0.0.1, reached as the service reaches it.
#include "internal/remote/host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/remote/fakes_test.h"

namespace zarkel::remote {
namespace {

using namespace std::chrono_literals;
using fakes::LogLines;

// A black screen that never changes.
class StillScreen final : public Screen {
 public:
  base::Error Capture(std::span<uint8_t> buf) override {
    std::fill(buf.begin(), buf.end(), 0);
    return {};
  }
  base::Error Close() override { return {}; }
  remote::Cursor Cursor() override { return {}; }
  base::Result<ScreenSize> Size() override { return ScreenSize{16, 16}; }
};

// Everything the host wrote, and whether it then closed cleanly (a reset
// or a missing close shows as the read error).
struct Answer {
  std::string bytes;
  base::Error end;
};

// Runs a real host, with Serve on its own thread, and talks to it through plain sockets. Start
// must come before Dial or Token. Stop may be called early to settle the log and the counters, and
// the destructor calls it again.
class HostTest : public ::testing::Test {
 protected:
  ~HostTest() override { Stop(); }

  // The logger is always replaced by log_, even if the hooks bring their own.
  void Start(SessionHooks hooks = {}, HostOptions options = {}) {
    hooks.logf = log_.Logf();
    auto host = NewHostWith(std::move(hooks), std::move(options));
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    serving_ = std::thread([h = host_.get()] { h->Serve(); });
  }
  void Stop() {
    // Close comes first because it makes Serve return; joining first would wait forever on an idle
    // listener. host_ is kept, so a test can still ask for Active afterwards.
    if (host_) host_->Close();
    if (serving_.joinable()) serving_.join();
  }

  base::UniqueFD Dial() {
    auto fd =
        base::DialTCP(base::Context::Background(), base::JoinHostPort("127.0.0.1", host_->Port()));
    EXPECT_TRUE(fd) << fd.error();
    base::UniqueFD conn(fd.value_or(-1));
    // A missing answer fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return conn;
  }
  // Turns the hexadecimal form back into the 16 raw bytes a connection must send, two digits at a
  // time: "0a" becomes byte 10.
  std::string Token() {
    std::string hex = host_->Token(), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }
  static void Send(int fd, std::string_view bytes) { EXPECT_FALSE(SocketStream(fd).Write(bytes)); }
  // Reads until the host closes the connection. A reset or the 5 second limit ends it with an
  // error, and the bytes read so far are kept.
  static Answer ReadAll(int fd) {
    SocketStream in(fd);
    Answer a;
    uint8_t buf[4096];
    for (;;) {
      auto n = in.Read(buf);
      if (!n) {
        a.end = n.error();
        return a;
      }
      if (*n == 0) return a;
      a.bytes.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  // Builds a whole message by hand: the type, the payload's length in four little-endian bytes,
  // then the payload. The length leaves out the five header bytes.
  static std::string Label(std::string_view text) {
    std::string payload = Encode(text);
    std::string header(1, static_cast<char>(kViewerLabel));
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(payload.size() >> (8 * i)));
    return header + payload;
  }

  // Declared first and so destroyed last, since the host logs through it.
  LogLines log_;
  std::unique_ptr<Host> host_;
  std::thread serving_;
};

// With no hooks given, the host uses this platform's, whose NewScreen fails. The viewer must still
// receive that reason as an end message, followed by a clean close.
TEST_F(HostTest, EveryViewerIsToldThisPCCannotShareItsScreen) {
  Start();
  std::string hex = host_->Token();
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;

  const std::string want = [] {
    std::string text = Encode(
        "this PC cannot share its screen: remote desktop needs Windows on the PC being shown");
    std::string m(1, static_cast<char>(kEnd));
    // One length byte and three zeros are enough because the encoded text is shorter than 256
    // bytes.
    m.push_back(static_cast<char>(text.size()));
    m.append(3, '\0');
    return m + text;
  }();
  struct Case {
    const char* what;
    std::string after_token;
  } cases[] = {
      {"a label", Label("Ann's laptop")},
      {"an empty label", Label("")},
      // Unread input must not turn the close into a reset that loses the answer.
      {"a label and more", Label("Bo") + std::string("\5\0\0\0\0\22\0\0\0\0", 10)},
  };
  for (const auto& c : cases) {
    base::UniqueFD conn = Dial();
    Send(conn.Get(), Token() + c.after_token);
    Answer a = ReadAll(conn.Get());
    EXPECT_EQ(a.bytes, want) << c.what;
    EXPECT_FALSE(a.end) << c.what << ": " << a.end;
  }
  // Close joins the session threads, so their log lines are complete before they are compared.
  Stop();
  EXPECT_EQ(log_.Lines(), std::vector<std::string>(3,
                                                   "remote desktop: open screen: remote "
                                                   "desktop needs Windows on the PC being shown"));
  EXPECT_EQ(host_->Active(), 0);
}

TEST_F(HostTest, ConnectionsWithoutTokenOrLabelAreClosedUnanswered) {
  HostOptions options;
  // The limit applies to the token and then afresh to the label, so the silent cases end quickly
  // at either stage.
  options.handshake_timeout = 30ms;
  Start({}, std::move(options));
  std::string wrong = Token();
  // Only the last bit of the last byte differs, so a comparison that stopped short of 16 bytes
  // would accept it.
  wrong[15] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a wrong token", wrong + Label("x")},
      {"a ping in place of the label", Token() + std::string("\5\0\0\0\0", 5)},
      {"a label over 4096 bytes", Token() + std::string("\7\1\20\0\0", 5) + std::string(4097, 'x')},
      {"silence", ""},
      {"a token, then silence", Token()},
      {"half a token, then silence", Token().substr(0, 8)},
  };
  for (const auto& c : cases) {
    base::UniqueFD conn = Dial();
    Send(conn.Get(), c.bytes);
    Answer a = ReadAll(conn.Get());
    // How the connection ended is not checked: closing a socket with input still unread, such as
    // the label after a wrong token, can reach the peer as a reset.
    EXPECT_EQ(a.bytes, "") << c.what;
  }
  Stop();
  // Just the wrong token is logged; running out of time or sending a bad label leaves no line.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"remote desktop: a local connection used the wrong token"});
}

TEST_F(HostTest, OldestUnauthenticatedConnectionMakesRoom) {
  HostOptions options;
  // No account function is set, so all connections share one cap. The third to arrive finds two
  // waiting and pushes out the first.
  options.max_pending = 2;
  Start({}, std::move(options));  // the 10 s limit: only the cap closes them
  base::UniqueFD first = Dial(), second = Dial(), third = Dial();
  Answer a = ReadAll(first.Get());
  EXPECT_EQ(a.bytes, "");
  EXPECT_FALSE(a.end) << "the oldest squatter is dropped: " << a.end;

  // The service still gets through while squatters wait.
  base::UniqueFD service = Dial();
  Send(service.Get(), Token() + Label("viewer"));
  // Only the type byte matters here; the end message shows that the token was accepted and a
  // session ran.
  EXPECT_EQ(ReadAll(service.Get()).bytes.substr(0, 1), std::string(1, static_cast<char>(kEnd)));
}

// A local account's squatters make room among themselves only: the
// service's connection, waiting since before them, stays.
TEST_F(HostTest, OneAccountsSquattersNeverDropAnothersConnection) {
  HostOptions options;
  options.max_pending = 2;
  // Accepted in the order dialled: the first is the service's (root), the
  // rest another account's.
  int accepted = 0;
  // Called on the thread that runs Serve, once per accepted connection, so the counter needs no
  // lock.
  options.account = [&accepted](int) { return accepted++ == 0 ? 0u : 1000u; };
  Start({}, std::move(options));
  base::UniqueFD service = Dial();
  std::vector<base::UniqueFD> squatters;
  for (int i = 0; i < 4; i++) squatters.push_back(Dial());
  // Account 1000 reaches its cap of 2 with the third squatter, which drops squatters[0]; the
  // fourth drops squatters[1]. A cap shared by both accounts would have dropped the service's
  // connection first.
  Answer dropped = ReadAll(squatters[0].Get());  // made room for their third
  EXPECT_EQ(dropped.bytes, "");
  EXPECT_FALSE(dropped.end) << dropped.end;
  Send(service.Get(), Token() + Label("viewer"));
  EXPECT_EQ(ReadAll(service.Get()).bytes.substr(0, 1), std::string(1, static_cast<char>(kEnd)));
}

// Hands out failures first, then the connections of a real listener.
class FlakyListener final : public base::Listener {
 public:
  FlakyListener(std::unique_ptr<base::Listener> real, std::vector<int> errnos)
      : real_(std::move(real)), errnos_(std::move(errnos)) {}
  // Call number n fails with errnos_[n - 1] while the list lasts; later calls go to the real
  // listener.
  base::Result<int> Accept() override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
      if (calls_ <= errnos_.size()) {
        return std::unexpected(base::Errno("accept tcp", Addr(), errnos_[calls_ - 1]));
      }
    }
    // Runs without the lock, because it can block until someone connects and WaitCalls must get
    // through meanwhile.
    return real_->Accept();
  }
  void Close() override { real_->Close(); }
  std::string Addr() const override { return real_->Addr(); }
  void WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::unique_ptr<base::Listener> real_;
  std::vector<int> errnos_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
};

// Serve doubles a pause that starts at zero and raises it to at least 5 ms, so two failures in a
// row wait 5 and then 10 ms. The fake clock makes those steps exact.
TEST_F(HostTest, TemporaryAcceptErrorsAreRetriedWithBackOff) {
  base::FakeClock clock;
  auto real = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(real);
  auto flaky = std::make_unique<FlakyListener>(std::move(*real), std::vector<int>{EMFILE, ENFILE});
  // The host owns the listener and destroys it in Close, so this pointer is good only until Stop.
  FlakyListener* ln = flaky.get();
  HostOptions options;
  options.listener = std::move(flaky);
  options.clock = &clock;
  Start({}, std::move(options));

  ln->WaitCalls(1);
  // WaitCalls shows that Accept was called, not that the pause has begun. Moving the clock before
  // Serve waits on it would leave Serve waiting for time that has already passed.
  clock.BlockUntilWaiters(1);
  clock.Advance(5ms);
  ln->WaitCalls(2);
  clock.BlockUntilWaiters(1);
  clock.Advance(10ms);

  // An answer here proves that Serve went back to accepting, and both retry lines were logged
  // before that.
  base::UniqueFD conn = Dial();
  Send(conn.Get(), Token() + Label(""));
  EXPECT_EQ(ReadAll(conn.Get()).bytes.substr(0, 1), std::string(1, static_cast<char>(kEnd)));
  auto lines = log_.Lines();
  // At least two, since the session that follows logs a line of its own.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "remote desktop: accept: accept tcp " + ln->Addr() +
                          ": too many open files; retrying in 5ms");
  EXPECT_EQ(lines[1], "remote desktop: accept: accept tcp " + ln->Addr() +
                          ": too many open files in system; retrying in 10ms");
}

// EINVAL is not a temporary error, so Serve leaves its loop at once, without a retry or a log
// line.
TEST_F(HostTest, PermanentAcceptErrorEndsServe) {
  auto real = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(real);
  HostOptions options;
  options.listener = std::make_unique<FlakyListener>(std::move(*real), std::vector<int>{EINVAL});
  Start({}, std::move(options));
  // Joined before any Close, so a Serve that kept retrying would hang the test here. Stop then
  // finds nothing left to join.
  serving_.join();  // returns by itself
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(HostTest, CloseEndsTheSessions) {
  base::FakeClock clock;  // never advanced: no frames, only hello and end
  SessionHooks hooks;
  hooks.clock = &clock;
  // Replaces the platform's screen, which cannot be opened, so that the session gets as far as its
  // hello.
  hooks.new_screen = []() -> base::Result<std::unique_ptr<Screen>> {
    return std::make_unique<StillScreen>();
  };
  Start(std::move(hooks));
  base::UniqueFD conn = Dial();
  Send(conn.Get(), Token() + Label("Cy"));
  SocketStream in(conn.Get());
  auto hello = Read(in);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->payload, Encode(Hello{16, 16, "This PC"}));
  // StartSession holds the lock from before the thread starts until the session is counted, so
  // Active cannot still be 0 once the hello has arrived.
  EXPECT_EQ(host_->Active(), 1);

  // Returns only after the session's thread has ended, so what is read below was already sent and
  // is waiting in the socket.
  Stop();
  EXPECT_EQ(host_->Active(), 0);
  auto end = Read(in);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->type, kEnd);
  EXPECT_EQ(*DecodeText(end->payload), "the session was ended on the PC");
  auto after = Read(in);
  // Nothing may follow the end message, and the close must read as a plain end of stream, not as a
  // reset.
  EXPECT_TRUE(!after && base::Is(after.error(), ErrEOF));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"remote desktop: session with Cy ended: context canceled"});
}

}  // namespace
}  // namespace zarkel::remote

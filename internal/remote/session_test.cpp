// ServeSession: the viewer label, the banner and its stop, and the hooks'
// life around the agent.
#include <gtest/gtest.h>

#include <future>

#include "internal/remote/agent.h"
#include "internal/remote/fakes_test.h"

namespace zarkel::remote {
namespace {

using namespace std::chrono_literals;
using namespace fakes;

// Forwarders, so that the test keeps the fakes a session takes over.
class ScreenProxy final : public Screen {
 public:
  explicit ScreenProxy(FakeScreen& s) : s_(s) {}
  base::Error Capture(std::span<uint8_t> buf) override { return s_.Capture(buf); }
  base::Error Close() override { return s_.Close(); }
  remote::Cursor Cursor() override { return s_.Cursor(); }
  base::Result<ScreenSize> Size() override { return s_.Size(); }

 private:
  // A reference, not ownership: the session destroys the proxy when it ends, and the test still
  // reads the fake's counters afterwards.
  FakeScreen& s_;
};

class InputProxy final : public Input {
 public:
  explicit InputProxy(FakeInput& i) : i_(i) {}
  base::Error Key(const remote::Key& k) override { return i_.Key(k); }
  base::Error Mouse(const remote::Mouse& m, uint32_t w, uint32_t h) override {
    return i_.Mouse(m, w, h);
  }
  void Release() override { i_.Release(); }

 private:
  FakeInput& i_;
};

class DisplayProxy final : public Display {
 public:
  explicit DisplayProxy(FakeDisplay& d) : d_(d) {}
  base::Result<ScreenSize> Fit(uint32_t w, uint32_t h) override { return d_.Fit(w, h); }
  void Restore() override { d_.Restore(); }

 private:
  FakeDisplay& d_;
};

// One session with fakes behind its hooks, run on its own thread while the test plays the viewer.
// mu_ guards banner_, stop_ and dismissed_, which the hooks write on the session's thread.
struct SessionRig {
  SessionRig() {
    hooks_.logf = log_.Logf();
    hooks_.clock = &clock_;
    hooks_.new_screen = [this]() -> base::Result<std::unique_ptr<Screen>> {
      ++screens_opened_;
      return std::make_unique<ScreenProxy>(screen_);
    };
    hooks_.new_input = [this] { return std::make_unique<InputProxy>(input_); };
    hooks_.new_display = [this] { return std::make_unique<DisplayProxy>(display_); };
    hooks_.show_banner = [this](const std::string& text, std::function<void()> stop) {
      std::lock_guard lock(mu_);
      banner_ = text;
      stop_ = std::move(stop);
      return [this] {
        std::lock_guard lock(mu_);
        ++dismissed_;
      };
    };
  }
  // The session's thread uses the hooks and fakes in place, so it must finish before they are
  // destroyed. valid() is false for a rig that was never started, where wait() would be undefined.
  ~SessionRig() {
    if (served_.valid()) served_.wait();
  }

  void Start(base::Duration label_timeout = 5s) {
    // The async policy forces a real thread; a deferred task would not run until someone waited on
    // it, and the test would block on its first read. The viewer's agent_end is moved away here,
    // so a rig serves one session.
    served_ = std::async(std::launch::async, [this, label_timeout] {
      ServeSession(base::Context::Background(), std::move(viewer_.agent_end), hooks_,
                   label_timeout);
    });
  }
  // Copies the callback under the lock and calls it without, as mu_ is also taken by the dismiss
  // hook. Call it only after the banner was shown; before that stop_ is empty and the assertion
  // fails.
  void Stop() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop = stop_;
    }
    ASSERT_TRUE(stop);
    stop();
  }
  // Bounded, so a session that hangs is reported here as a failure.
  void WaitServed() { EXPECT_EQ(served_.wait_for(5s), std::future_status::ready); }

  FakeScreen screen_{32, 16};
  FakeInput input_;
  FakeDisplay display_;
  base::FakeClock clock_;
  LogLines log_;
  SessionHooks hooks_;
  Viewer viewer_;
  int screens_opened_ = 0;
  std::mutex mu_;
  std::string banner_;
  std::function<void()> stop_;
  int dismissed_ = 0;
  std::future<void> served_;
};

class SessionTest : public ::testing::Test, public SessionRig {};

TEST_F(SessionTest, BannerNamesTheViewerAndItsClickEndsTheSession) {
  struct Case {
    std::string label;
    std::function<std::string()> name;
    std::string banner;
    std::string pc;
  } cases[] = {
      {"", nullptr, "Another device is viewing this screen — click to stop", "This PC"},
      {"", [] { return std::string(); }, "Another device is viewing this screen — click to stop",
       "This PC"},
      {"Ann's laptop", [] { return std::string("Desk"); },
       "Ann's laptop is viewing this screen — click to stop", "Desk"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, because a session uses up its connection and the counters must
    // start at zero. The fixture's own rig stays unstarted.
    SessionRig t;
    t.hooks_.name = c.name;
    t.Start();
    t.viewer_.Send(kViewerLabel, Encode(c.label));
    // The hello comes from the agent, which serves only after show_banner has returned, so banner_
    // and stop_ are set from here on.
    Message hello = t.viewer_.Next();
    EXPECT_EQ(hello.payload, Encode(Hello{32, 16, c.pc}));
    {
      std::lock_guard lock(t.mu_);
      EXPECT_EQ(t.banner_, c.banner);
    }
    t.Stop();
    Message end = t.viewer_.Next();
    EXPECT_EQ(end.type, kEnd);
    EXPECT_EQ(TextOf(end), "the session was ended at " + c.pc);
    EXPECT_TRUE(base::Is(t.viewer_.NextError(), ErrEOF));
    t.WaitServed();
    t.Stop();  // a late click does nothing
    // Read without the lock: the session's thread has finished by now.
    EXPECT_EQ(t.dismissed_, 1);
    EXPECT_EQ(t.screen_.Closes(), 1);
    EXPECT_EQ(t.input_.releases, 1);
    EXPECT_EQ(t.display_.restores, 1);
  }
}

TEST_F(SessionTest, ViewerEndingTheSessionIsNotAnError) {
  Start();
  viewer_.Send(kViewerLabel, Encode("Bo"));
  EXPECT_EQ(viewer_.Next().type, kHello);
  viewer_.Send(kEnd);
  WaitServed();
  // ServeSession logs a session's end only when Serve returns an error, so an empty log shows that
  // kEnd from the viewer returned none.
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(dismissed_, 1);
}

TEST_F(SessionTest, NoLabelNoAnswer) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a ping first", std::string("\5\0\0\0\0", 5)},
      {"a label over 4096 bytes", std::string("\7\1\20\0\0", 5) + std::string(4097, 'x')},
      {"silence", ""},
      {"half a label", std::string("\7\10\0\0\0ab", 7)},
  };
  for (const auto& c : cases) {
    SessionRig t;
    // Silence and half a label can end only through the timeout, since the viewer keeps its side
    // open; 30ms keeps those cases short.
    t.Start(30ms);
    t.viewer_.SendRaw(c.bytes);
    // Closed without a message; a close with unread input is a reset.
    base::Error err = t.viewer_.NextError();
    EXPECT_TRUE(base::Is(err, ErrEOF) || base::ErrnoOf(err) == ECONNRESET) << c.what << ": " << err;
    t.WaitServed();
    // Zero shows that the label is checked before the screen is opened.
    EXPECT_EQ(t.screens_opened_, 0) << c.what;
  }
}

}  // namespace
}  // namespace zarkel::remote

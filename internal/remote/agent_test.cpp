// A session's agent against fake screen, input and display hooks, with the
// viewer on the other end of a socketpair and a fake clock for the ticks.
#include "internal/remote/agent.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/remote/fakes_test.h"

namespace zarkel::remote {
namespace {

using namespace std::chrono_literals;
using namespace fakes;

// One agent on a socketpair with fakes; public so that table cases can make
// one each.
struct AgentRig {
  AgentRig() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  ~AgentRig() {
    if (served_.valid()) {
      cancel_();
      served_.wait();
    }
  }

  void Start(Display* d = nullptr) {
    agent_.name = "PC";
    agent_.screen = &screen_;
    agent_.input = &input_;
    agent_.display = d;
    agent_.logf = log_.Logf();
    agent_.clock = &clock_;
    served_ = std::async(std::launch::async,
                         [this] { return agent_.Serve(ctx_, viewer_.agent_end.Get()); });
  }
  // Reads the hello and waits until the agent waits for its first tick.
  Hello Started() {
    Message m = viewer_.Next();
    EXPECT_EQ(m.type, kHello);
    clock_.BlockUntilWaiters(1);
    std::string_view p = m.payload;
    auto size = DecodeViewSize(p);
    return Hello{size ? size->width : 0, size ? size->height : 0,
                 DecodeText(p.substr(std::min<size_t>(8, p.size()))).value_or("")};
  }
  // One frame period; returns once the agent has captured for it, so that
  // whatever the tick sends is next on the connection.
  void Tick() {
    int n = screen_.Captures();
    clock_.Advance(50ms);
    screen_.WaitCaptures(n + 1);
  }
  base::Error Result() {
    EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
    return served_.get();
  }

  FakeScreen screen_{100, 70};
  FakeInput input_;
  FakeDisplay display_;
  base::FakeClock clock_;
  LogLines log_;
  Viewer viewer_;
  Agent agent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> served_;
};

class AgentTest : public ::testing::Test, public AgentRig {};

TEST_F(AgentTest, StreamsTheScreenAndAppliesInput) {
  Start(&display_);
  EXPECT_EQ(Started(), (Hello{100, 70, "PC"}));

  Tick();
  Message full = viewer_.Next();
  EXPECT_EQ(RectsOf(full), (std::vector<Rect>{{0, 0, 100, 70}}));
  EXPECT_EQ(FrameOf(full).raw, 28000u);
  Message cursor = viewer_.Next();
  EXPECT_EQ(cursor.type, kCursor);
  EXPECT_EQ(cursor.payload, Encode(Cursor{10, 20, true}));
  viewer_.Sync();

  // Only the changed tile; the cursor did not move, so no cursor message.
  screen_.Poke(70, 65);
  Tick();
  EXPECT_EQ(RectsOf(viewer_.Next()), (std::vector<Rect>{{64, 64, 36, 6}}));
  viewer_.Sync();

  // An idle tick sends nothing; a refresh makes the next one send it all.
  Tick();
  viewer_.Send(kRefresh);
  viewer_.Sync();
  Tick();
  EXPECT_EQ(RectsOf(viewer_.Next()), (std::vector<Rect>{{0, 0, 100, 70}}));

  // A moved pointer alone.
  screen_.SetCursor({11, 20, true});
  Tick();
  cursor = viewer_.Next();
  EXPECT_EQ(cursor.type, kCursor);
  EXPECT_EQ(cursor.payload, Encode(Cursor{11, 20, true}));

  viewer_.Send(kMouse, Encode(Mouse{5, 6, 1, 120, -120}));
  viewer_.Send(kMouse, "short");
  viewer_.Send(kKey, Encode(Key{"KeyA", true}));
  viewer_.Send(kViewSize, Encode(ViewSize{1920, 1200}));
  viewer_.Send(kViewSize, Encode(ViewSize{8000, 8000}));
  viewer_.Send(99, "unknown types are ignored");
  viewer_.Sync();

  // The screen changes size: a new hello, then the whole new screen; the
  // pointer is placed on the new size.
  screen_.SetSize(64, 32);
  Tick();
  Message hello = viewer_.Next();
  EXPECT_EQ(hello.type, kHello);
  EXPECT_EQ(hello.payload, Encode(Hello{64, 32, "PC"}));
  Message resized = viewer_.Next();
  EXPECT_EQ(RectsOf(resized), (std::vector<Rect>{{0, 0, 64, 32}}));
  EXPECT_EQ(FrameOf(resized).raw, 64u * 32 * 4);
  viewer_.Send(kMouse, Encode(Mouse{1, 2, 0, 0, 0}));
  viewer_.Sync();

  viewer_.Send(kEnd, Encode(""));
  EXPECT_FALSE(Result());
  EXPECT_TRUE(base::Is(viewer_.NextError(), ErrEOF));
  EXPECT_EQ(input_.mice,
            (std::vector<MouseCall>{{{5, 6, 1, 120, -120}, 100, 70}, {{1, 2, 0, 0, 0}, 64, 32}}));
  EXPECT_EQ(input_.keys, (std::vector<Key>{{"KeyA", true}}));
  EXPECT_EQ(input_.releases, 1);
  EXPECT_EQ(display_.fits, (std::vector<ScreenSize>{{1920, 1200}, {8000, 8000}}));
  EXPECT_EQ(display_.restores, 1);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "remote desktop: a 1920×1200 viewer; this screen is 1280×800",
                              "remote desktop: screen size for a 8000×8000 viewer: no such mode",
                          }));
}

TEST_F(AgentTest, ViewerHangingUpEndsTheSessionCleanly) {
  Start(&display_);
  Started();
  viewer_.HangUp();
  EXPECT_FALSE(Result());
  EXPECT_EQ(input_.releases, 1);
  EXPECT_EQ(display_.restores, 1);
}

// A viewer's message is small: one announcing more than the viewer limit
// ends the session before anything of it is read or held.
TEST_F(AgentTest, OversizedViewerMessageEndsTheSession) {
  Start(&display_);
  Started();
  const uint32_t n = kMaxViewerPayload + 1;
  const char header[kHeaderSize] = {static_cast<char>(kKey), static_cast<char>(n & 0xff),
                                    static_cast<char>((n >> 8) & 0xff),
                                    static_cast<char>((n >> 16) & 0xff), 0};
  viewer_.SendRaw(std::string_view(header, kHeaderSize));
  EXPECT_TRUE(base::Is(Result(), ErrTooLarge));
  EXPECT_EQ(input_.releases, 1);
}

TEST_F(AgentTest, EndOfContextIsAnnounced) {
  struct Case {
    base::Error cause;
    std::string text;
  } cases[] = {
      {base::ErrCanceled, "the session was ended on the PC"},
      {base::Make(SessionEnd{"the session was ended at Desk"}), "the session was ended at Desk"},
  };
  for (const auto& c : cases) {
    AgentRig t;
    t.Start();
    t.Started();
    t.cancel_.Cancel(c.cause);
    Message end = t.viewer_.Next();
    EXPECT_EQ(end.type, kEnd);
    EXPECT_EQ(TextOf(end), c.text);
    EXPECT_TRUE(base::Is(t.Result(), c.cause));
    EXPECT_TRUE(base::Is(t.viewer_.NextError(), ErrEOF));
    EXPECT_EQ(t.input_.releases, 1);
  }
}

TEST_F(AgentTest, UnreadableScreenSizeEndsTheSession) {
  screen_.FailSize(base::NewError("gone"));
  Start();
  Message end = viewer_.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(TextOf(end), "cannot read the screen: gone");
  EXPECT_EQ(Result().Message(), "gone");
  EXPECT_EQ(input_.releases, 1);
}

TEST_F(AgentTest, UnreadableScreenSizeDuringTheSession) {
  Start();
  Started();
  screen_.FailSize(base::NewError("unplugged"));
  clock_.Advance(50ms);
  Message end = viewer_.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(TextOf(end), "cannot read the screen: unplugged");
  EXPECT_EQ(Result().Message(), "unplugged");
}

TEST_F(AgentTest, FailedCaptureSkipsOnlyThatTick) {
  Start();
  Started();
  screen_.FailCapture(base::NewError("busy"));
  Tick();
  screen_.FailCapture({});
  Tick();
  // The first thing sent is the first frame: the failed tick sent nothing.
  EXPECT_EQ(RectsOf(viewer_.Next()), (std::vector<Rect>{{0, 0, 100, 70}}));
  EXPECT_EQ(viewer_.Next().type, kCursor);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"remote desktop: capture: busy"});
}

TEST(FramePeriod, TwentyFramesUnlessToldOtherwise) {
  EXPECT_EQ(FramePeriod(0), 50ms);
  EXPECT_EQ(FramePeriod(-3), 50ms);
  EXPECT_EQ(FramePeriod(20), 50ms);
  EXPECT_EQ(FramePeriod(10), 100ms);
}

}  // namespace
}  // namespace zarkel::remote

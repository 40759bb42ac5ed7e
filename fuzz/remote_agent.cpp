// The agent's read loop: a viewer's bytes arrive on the connection of a
// running session (over a small fake screen, input and display) and end
// with the viewer hanging up; whatever the agent writes back is drained.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz/fuzz.h"
#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/remote/agent.h"

using namespace zarkel;

namespace {

class Screen final : public remote::Screen {
 public:
  base::Error Capture(std::span<uint8_t> buf) override {
    // The same fill each time, whatever size of buffer is asked for, so a run depends on the
    // viewer's bytes and not on screen content.
    std::fill(buf.begin(), buf.end(), 0x40);
    return {};
  }
  base::Error Close() override { return {}; }
  remote::Cursor Cursor() override { return {3, 4, true}; }
  // Stays 32 by 24 whatever Display::Fit has answered; the two fakes share no state.
  base::Result<remote::ScreenSize> Size() override { return remote::ScreenSize{32, 24}; }
};

class Input final : public remote::Input {
 public:
  base::Error Key(const remote::Key&) override { return {}; }
  base::Error Mouse(const remote::Mouse&, uint32_t, uint32_t) override { return {}; }
  void Release() override {}
};

class Display final : public remote::Display {
 public:
  base::Result<remote::ScreenSize> Fit(uint32_t w, uint32_t h) override {
    if (w > 8000 || h > 8000) return std::unexpected(base::NewError("no such mode"));
    // Keeps the low byte of each side, so the mode often differs from the one asked for: 1920x1080
    // gives 128x56, and 256 gives 0.
    return remote::ScreenSize{w & 0xff, h & 0xff};
  }
  void Restore() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  base::UniqueFD agent_end(sv[0]), viewer(sv[1]);
  Screen screen;
  Input input;
  Display display;
  base::FakeClock clock;
  remote::Agent agent;
  agent.name = "PC";
  // The agent gets plain pointers to these locals, so they must outlive Serve, which runs on this
  // thread.
  agent.screen = &screen;
  agent.input = &input;
  agent.display = &display;
  agent.clock = &clock;
  // Reads alongside Serve, so that the agent's writes do not block on a full socket buffer.
  std::thread drain([fd = viewer.Get()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::string_view bytes = fuzz::Text(data, size);
  while (!bytes.empty()) {
    ssize_t n = ::send(viewer.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(viewer.Get(), SHUT_WR);
  (void)agent.Serve(base::Context::Background(), agent_end.Get());
  ::shutdown(viewer.Get(), SHUT_RDWR);
  // The shutdown above makes the thread's read return 0, which ends its loop. The thread holds
  // only the descriptor's number, so viewer must stay open until this join.
  drain.join();
  return 0;
}

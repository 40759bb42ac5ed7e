// screen-agent: the remote-desktop agent of a test PC, with a made-up
// screen in place of the real one.
//
//   screen-agent --local-api 127.0.0.1:41821 [--width 320] [--height 200]
//
// Serves the agent host on loopback and registers it with the service at
// --local-api, again every 30 s as the tray does. Its screen shows a fixed
// picture: at (x, y) red x ^ y, green 5y, blue 3x + y (each mod 256). SIGUSR1
// paints the rectangle at (100, 60) of 50 x 30 orange (255, 128, 0) and
// moves the pointer to (130, 75).
//
// Prints one line on stdout for each thing that happens:
//   registered PORT               the service took the agent
//   banner TEXT / banner off      the viewing notice shown, removed
//   mouse X Y BUTTONS WHEEL HWHEEL WIDTH HEIGHT
//   key CODE DOWN                 DOWN is 1 pressed, 0 released
//   release                       every key and button let go
//   painted                       after SIGUSR1
// Serves until SIGINT or SIGTERM.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/client/local.h"
#include "internal/remote/agent.h"
#include "internal/remote/host.h"

namespace {

using namespace zarkel;

std::mutex out_mu;

template <class... A>
void say(fmt::format_string<A...> format, A&&... args) {
  std::string line = fmt::format(format, std::forward<A>(args)...);
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The picture in the capture format (blue, green, red, unused) and the
// pointer, shared by every session.
class Picture {
 public:
  Picture(uint32_t w, uint32_t h) : size{w, h}, px_(size_t{w} * h * 4) {
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) put(x, y, uint8_t(x ^ y), uint8_t(5 * y), uint8_t(3 * x + y));
    }
  }

  base::Error Capture(std::span<uint8_t> buf) {
    std::lock_guard lock(mu_);
    if (buf.size() != px_.size()) return base::NewError("screen-agent: wrong capture size");
    std::copy(px_.begin(), px_.end(), buf.begin());
    return {};
  }
  remote::Cursor Cursor() {
    std::lock_guard lock(mu_);
    return cursor_;
  }
  void Paint() {
    std::lock_guard lock(mu_);
    for (uint32_t y = 60; y < std::min(90u, size.height); y++) {
      for (uint32_t x = 100; x < std::min(150u, size.width); x++) put(x, y, 255, 128, 0);
    }
    cursor_ = {130, 75, true};
  }

  const remote::ScreenSize size;

 private:
  void put(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px_[(size_t{y} * size.width + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0;
  }

  std::mutex mu_;
  std::vector<uint8_t> px_;
  remote::Cursor cursor_{20, 30, true};
};

class TestScreen final : public remote::Screen {
 public:
  explicit TestScreen(std::shared_ptr<Picture> pic) : pic_(std::move(pic)) {}
  base::Error Capture(std::span<uint8_t> buf) override { return pic_->Capture(buf); }
  base::Error Close() override { return {}; }
  remote::Cursor Cursor() override { return pic_->Cursor(); }
  base::Result<remote::ScreenSize> Size() override { return pic_->size; }

 private:
  std::shared_ptr<Picture> pic_;
};

class PrintedInput final : public remote::Input {
 public:
  base::Error Key(const remote::Key& key) override {
    say("key {} {}", key.code, key.down ? 1 : 0);
    return {};
  }
  base::Error Mouse(const remote::Mouse& m, uint32_t width, uint32_t height) override {
    say("mouse {} {} {} {} {} {} {}", m.x, m.y, int(m.buttons), m.wheel, m.hwheel, width, height);
    return {};
  }
  void Release() override { say("release"); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string local_api;
  int width = 0, height = 0;
  base::FlagSet fs("screen-agent");
  fs.String(&local_api, "local-api", "", "the service's local API (host:port)");
  fs.Int(&width, "width", 320, "screen width in pixels");
  fs.Int(&height, "height", 200, "screen height in pixels");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = fs.Parse(args);
  if (!rest) return base::As<base::FlagExit>(rest.error())->code;
  if (!rest->empty() || local_api.empty() || width < 1 || height < 1 || width > 8192 ||
      height > 8192) {
    std::fprintf(stderr, "screen-agent: want --local-api and a size of 1 to 8192 pixels\n%s",
                 fs.Usage().c_str());
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto picture = std::make_shared<Picture>(uint32_t(width), uint32_t(height));
  remote::SessionHooks hooks;
  hooks.name = [] { return std::string("test-screen"); };
  hooks.logf = base::LogToFDs({2});
  hooks.new_screen = [picture]() -> base::Result<std::unique_ptr<remote::Screen>> {
    return std::make_unique<TestScreen>(picture);
  };
  hooks.new_input = [] { return std::make_unique<PrintedInput>(); };
  hooks.show_banner = [](const std::string& text, std::function<void()>) {
    say("banner {}", text);
    return std::function<void()>([] { say("banner off"); });
  };
  hooks.new_display = [] { return std::unique_ptr<remote::Display>(); };

  auto host = remote::NewHostWith(std::move(hooks));
  if (!host) {
    std::fprintf(stderr, "screen-agent: %s\n", host.error().Message().c_str());
    return 1;
  }
  std::jthread serve([&] { (*host)->Serve(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread reg([&, ctx = ctx] {
    client::Local local = client::NewLocal(local_api);
    bool told = false;
    do {
      if (auto err = local.RegisterAgent((*host)->Port(), (*host)->Token())) {
        std::fprintf(stderr, "screen-agent: register: %s\n", err.Message().c_str());
      } else if (!told) {
        told = true;
        say("registered {}", (*host)->Port());
      }
    } while (base::SystemClock().Sleep(ctx, std::chrono::seconds(30)));
  });

  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) break;
    picture->Paint();
    say("painted");
  }
  cancel();
  (*host)->Close();
  return 0;
}

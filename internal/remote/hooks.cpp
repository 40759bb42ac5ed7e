// This platform's screen, input, display and banner: none of them exists
// here (nor on macOS), so every session is refused with ErrNoScreen.
#include "internal/remote/agent.h"

namespace zarkel::remote {

const base::Error ErrNoScreen =
    base::NewError("remote desktop needs Windows on the PC being shown");

namespace {

class NoInput final : public Input {
 public:
  base::Error Key(const remote::Key&) override { return ErrNoScreen; }
  base::Error Mouse(const remote::Mouse&, uint32_t, uint32_t) override { return ErrNoScreen; }
  void Release() override {}
};

}  // namespace

base::Result<std::unique_ptr<Screen>> NewScreen() { return std::unexpected(ErrNoScreen); }

std::unique_ptr<Input> NewInput() { return std::make_unique<NoInput>(); }

std::unique_ptr<Display> NewDisplay() { return nullptr; }

std::function<void()> ShowBanner(const std::string&, std::function<void()>) {
  return [] {};
}

}  // namespace zarkel::remote

// The password prompt: one line from the terminal with echo switched off.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal a prompt has switched echo off on, for the signal handlers
// below: a signal that ends or stops the process gives the terminal its
// settings back first.
int prompt_fd = -1;
termios prompt_old{};
termios prompt_quiet{};
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restoreAndRaise(int sig) {
  int saved = errno;
  tcsetattr(prompt_fd, TCSANOW, &prompt_old);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only a stop returns here, once the process is continued: the prompt
  // goes on without echo.
  struct sigaction again {};
  again.sa_handler = restoreAndRaise;
  sigaction(sig, &again, nullptr);
  tcsetattr(prompt_fd, TCSANOW, &prompt_quiet);
  errno = saved;
}

// Echo off on fd while it lives; the settings come back when it ends and
// when a signal ends or stops the process.
class QuietTerminal {
 public:
  base::Error Start(int fd) {
    if (tcgetattr(fd, &prompt_old) != 0) return base::Errno("tcgetattr", "", errno);
    prompt_fd = fd;
    prompt_quiet = prompt_old;
    prompt_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    prompt_quiet.c_lflag |= ICANON | ISIG;
    prompt_quiet.c_iflag |= ICRNL;
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (int sig : kPromptSignals) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(kPromptSignals); i++) {
      sigaction(kPromptSignals[i], &sa, &old_[i]);
    }
    started_ = true;
    if (tcsetattr(fd, TCSANOW, &prompt_quiet) != 0) return base::Errno("tcsetattr", "", errno);
    return {};
  }
  ~QuietTerminal() {
    if (!started_) return;
    tcsetattr(prompt_fd, TCSANOW, &prompt_old);
    for (size_t i = 0; i < std::size(kPromptSignals); i++) {
      sigaction(kPromptSignals[i], &old_[i], nullptr);
    }
  }

 private:
  bool started_ = false;
  struct sigaction old_[std::size(kPromptSignals)]{};
};

// Writes the prompt to out_fd and reads one line from the terminal fd
// without echo; the terminal's settings are restored before returning. Echo
// goes off before the prompt appears, so nothing typed after it is shown.
base::Result<std::string> readPassword(int fd, int out_fd, std::string_view prompt) {
  QuietTerminal quiet;
  if (auto err = quiet.Start(fd)) return std::unexpected(err);
  writeAll(out_fd, prompt);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errno("read", "/dev/stdin", errno));
    if (n == 0) {
      if (line.empty()) return std::unexpected(base::NewError("EOF"));
      break;
    }
    if (c == '\n') break;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  return line;
}

}  // namespace

base::Error promptPassword(client::Config& cfg, int in_fd, int out_fd) {
  if (cfg.Email.empty() || !cfg.Password.empty()) return {};
  if (!isatty(in_fd)) {
    return base::NewError("--password is required when not running in a terminal");
  }
  auto password = readPassword(in_fd, out_fd, "Password for " + cfg.Email + ": ");
  writeAll(out_fd, "\n");
  if (!password) return password.error();
  cfg.Password = std::move(*password);
  return {};
}

}  // namespace zarkel::cli

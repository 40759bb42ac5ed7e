// The password prompt: one line from the terminal with echo switched off.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the prompt to out_fd and reads one line from the terminal fd
// without echo; the terminal's settings are restored before returning. Echo
// goes off before the prompt appears, so nothing typed after it is shown.
base::Result<std::string> readPassword(int fd, int out_fd, std::string_view prompt) {
  termios old{};
  if (tcgetattr(fd, &old) != 0) return std::unexpected(base::Errno("tcgetattr", "", errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return std::unexpected(base::Errno("tcsetattr", "", errno));
  }
  writeAll(out_fd, prompt);
  std::string line;
  base::Error err;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errno("read", "/dev/stdin", errno);
      break;
    }
    if (n == 0) {
      if (line.empty()) err = base::NewError("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  tcsetattr(fd, TCSANOW, &old);
  if (err) return std::unexpected(err);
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

// relay-server: the test relay as a program of its own.
//
//   relay-server [--listen 127.0.0.1:3479] [--token NODE=HEX]...
//
// With --token flags only those nodes are registered (each with its 32-hex-
// digit token, as the control server issued it); without any, every token
// is taken. Prints the address it serves on, then serves until SIGINT or
// SIGTERM.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "testing/relayserver/relayserver.h"

namespace {

int Usage() {
  std::fputs("usage: relay-server [--listen ADDR] [--token NODE=HEX]...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace relay = zarkel::relay;
  zarkel::testing::RelayServerOptions options;
  options.listen = "127.0.0.1:3479";
  options.logf = zarkel::base::LogToFDs({2});
  std::map<uint32_t, relay::Token> tokens;

  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (flag.starts_with("--")) flag.remove_prefix(1);
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "-listen") {
      options.listen = value;
    } else if (flag == "-token") {
      size_t eq = value.find('=');
      uint32_t node = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + eq, node);
      if (eq == std::string::npos || ec != std::errc() || end != value.data() + eq) {
        std::fprintf(stderr, "relay-server: bad --token %s: want NODE=HEX\n", value.c_str());
        return 2;
      }
      auto token = relay::ParseToken(std::string_view(value).substr(eq + 1));
      if (!token) {
        std::fprintf(stderr, "relay-server: %s\n", token.error().Message().c_str());
        return 2;
      }
      tokens[node] = *token;
    } else {
      return Usage();
    }
  }
  if (!tokens.empty()) {
    options.token_of = [tokens](uint32_t node) -> std::optional<relay::Token> {
      auto it = tokens.find(node);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    };
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zarkel::testing::RelayServer server;
  if (auto err = server.Start(options)) {
    std::fprintf(stderr, "relay-server: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s\n", server.Addr().String().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}

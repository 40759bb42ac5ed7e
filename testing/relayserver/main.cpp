// relay-server: the test relay as a program of its own.
//
//   relay-server [--listen 127.0.0.1:3479] [--token NODE=HEX]...
//
// With --token flags only those nodes are registered (each with its 32-hex-
// digit token, as the control server issued it); without any, every token
// is taken. Prints the address it serves on, then serves until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags.h"
#include "testing/relayserver/relayserver.h"

int main(int argc, char** argv) {
  namespace base = zarkel::base;
  namespace relay = zarkel::relay;
  zarkel::testing::RelayServerOptions options;
  options.logf = base::LogToFDs({2});
  std::map<uint32_t, relay::Token> tokens;

  base::FlagSet fs("relay-server");
  fs.String(&options.listen, "listen", "127.0.0.1:3479", "host:port to serve on");
  fs.Func("token", "NODE=HEX: register only these nodes' tokens; repeatable",
          [&](std::string_view v) -> base::Error {
            size_t eq = v.find('=');
            if (eq == std::string_view::npos) return base::NewError("want NODE=HEX");
            auto node = base::ParseUint(v.substr(0, eq));
            if (!node || *node > UINT32_MAX) return base::NewError("want NODE=HEX");
            auto token = relay::ParseToken(v.substr(eq + 1));
            if (!token) return token.error();
            tokens[static_cast<uint32_t>(*node)] = *token;
            return {};
          });
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = fs.Parse(args);
  if (!rest) return base::As<base::FlagExit>(rest.error())->code;
  if (!rest->empty()) {
    std::fprintf(stderr, "relay-server: unexpected argument %s\n%s", (*rest)[0].c_str(),
                 fs.Usage().c_str());
    return 2;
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

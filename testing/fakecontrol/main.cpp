// fake-control: the test control server as a program of its own.
//
//   fake-control [--listen 127.0.0.1:8080] [--account EMAIL:PASSWORD]...
//                [--poll-seconds N] [--relay HOST:PORT] [--latest VERSION]
//                [--tls-cert FILE --tls-key FILE]
//
// Prints the URL it serves on, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "testing/fakecontrol/fakecontrol.h"

// The flag callbacks act on the server while the arguments are parsed, so accounts and settings
// are in place before it listens. Bad flags or arguments end the program before a socket is
// opened.
int main(int argc, char** argv) {
  using zarkel::base::Error;
  using zarkel::base::NewError;
  zarkel::testing::FakeControl server;
  zarkel::testing::FakeControlOptions options;
  // The log goes to stderr, which leaves stdout to the URL.
  options.logf = zarkel::base::LogToFDs({2});

  zarkel::base::FlagSet fs("fake-control");
  fs.String(&options.listen, "listen", "127.0.0.1:8080", "host:port to serve on (loopback)");
  fs.Func("account", "EMAIL:PASSWORD of an account; repeatable", [&](std::string_view v) -> Error {
    // Splits at the first colon, so a password may contain more: "me:a:b" gives "me" and "a:b".
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) return NewError("want EMAIL:PASSWORD");
    server.AddAccount(std::string(v.substr(0, colon)), std::string(v.substr(colon + 1)));
    return {};
  });
  fs.Func("poll-seconds", "poll period handed to devices", [&](std::string_view v) -> Error {
    auto n = zarkel::base::ParseInt(v, 0, INT64_MAX);
    if (!n) return n.error();
    server.SetPollSeconds(*n);
    return {};
  });
  fs.Func("relay", "HOST:PORT of the relay handed to devices", [&](std::string_view v) -> Error {
    server.SetRelayAddr(std::string(v));
    return {};
  });
  fs.Func("latest", "the version on offer", [&](std::string_view v) -> Error {
    server.SetLatest(std::string(v));
    return {};
  });
  fs.String(&options.tls_cert_file, "tls-cert", "", "PEM certificate chain for HTTPS");
  fs.String(&options.tls_key_file, "tls-key", "", "PEM key for HTTPS");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = fs.Parse(args);
  // A failed Parse carries the exit status in its FlagExit.
  if (!rest) return zarkel::base::As<zarkel::base::FlagExit>(rest.error())->code;
  if (!rest->empty()) {
    std::fprintf(stderr, "fake-control: unexpected argument %s\n%s", (*rest)[0].c_str(),
                 fs.Usage().c_str());
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before Start, so that the server's threads inherit the mask. Otherwise a signal could
  // end the process through one of them instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto err = server.Start(options)) {
    std::fprintf(stderr, "fake-control: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s\n", server.URL().c_str());
  // Into a pipe stdout is buffered in blocks, so without the flush a parent waiting for the URL
  // would not see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}

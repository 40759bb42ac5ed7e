// fake-control: the test control server as a program of its own.
//
//   fake-control [--listen 127.0.0.1:8080] [--account EMAIL:PASSWORD]...
//                [--poll-seconds N] [--relay HOST:PORT] [--latest VERSION]
//                [--tls-cert FILE --tls-key FILE]
//
// Prints the URL it serves on, then serves until SIGINT or SIGTERM.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace {

int Usage() {
  std::fputs(
      "usage: fake-control [--listen ADDR] [--account EMAIL:PASSWORD]... [--poll-seconds N]\n"
      "                    [--relay HOST:PORT] [--latest VERSION] [--tls-cert FILE --tls-key "
      "FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zarkel::testing::FakeControl;
  FakeControl server;
  zarkel::testing::FakeControlOptions options;
  options.logf = zarkel::base::LogToFDs({2});

  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (flag.starts_with("--")) flag.remove_prefix(1);
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "-listen") {
      options.listen = value;
    } else if (flag == "-account") {
      size_t colon = value.find(':');
      if (colon == std::string::npos) return Usage();
      server.AddAccount(value.substr(0, colon), value.substr(colon + 1));
    } else if (flag == "-poll-seconds") {
      int64_t seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size()) return Usage();
      server.SetPollSeconds(seconds);
    } else if (flag == "-relay") {
      server.SetRelayAddr(value);
    } else if (flag == "-latest") {
      server.SetLatest(value);
    } else if (flag == "-tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "-tls-key") {
      options.tls_key_file = value;
    } else {
      return Usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto err = server.Start(options)) {
    std::fprintf(stderr, "fake-control: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}

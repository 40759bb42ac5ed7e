// Commands that run a daemon in this process (daemon, and up without a
// service) or switch the service's network (up, down).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/zarkel/cli.h"
#include "cmd/zarkel/service.h"
#include "cmd/zarkel/signals.h"
#include "internal/base/files.h"
#include "internal/base/rlimit.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::cli {

namespace {

constexpr int kStopGraceMs = 10'000;

// Every forwarded flow of network sharing holds descriptors: the service
// takes all the descriptors the system allows it.
void raiseFileLimit(const client::Config& cfg) {
  if (auto n = base::RaiseFileLimit(); !n) cfg.logf("file limit: {}", n.error());
}

// The service lives long while threads come and go (a backup's upload
// workers, the handlers of a store's connections), and every heap the C
// library hands out to a thread keeps its high-water mark once that thread
// has gone: a run of 24 workers left 110 MB behind. A few heaps shared by
// all threads keep the service near what it uses between runs.
constexpr int kHeaps = 4;

// The service program: one daemon and the cancel function of its parent
// context.
class Program {
 public:
  explicit Program(client::Config cfg) : cfg_(std::move(cfg)) {}

  // Never fails: a daemon that cannot start stays up idle so that the local
  // API can report and retry.
  void Start() {
    base::LimitHeaps(kHeaps);
    std::optional<client::State> st;
    if (auto loaded = client::LoadState(cfg_.StateDir)) st = std::move(*loaded);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (userspace) applyUserspace(cfg_);
    d_ = std::make_unique<client::Daemon>(std::move(st), cfg_);
    if (auto err = d_->Start(ctx)) cfg_.logf("start: {}", err);
  }

  // Waits until a stop signal arrives or the daemon stops on its own (after
  // POST /stop): the process then ends, and the service manager starts it
  // again.
  void Run(StopSignals& signals) {
    Event stopped;
    std::jthread waiter([&] {
      d_->Wait();
      stopped.Raise();
    });
    if (!signals.Wait(stopped.fd())) {
      cfg_.logf("daemon stopped; exiting");
      return;
    }
    cancel_();
    if (!stopped.Wait(kStopGraceMs)) {
      // The daemon's threads cannot be joined: end the process without
      // running their destructors.
      cfg_.logf("daemon did not stop within 10s; exiting");
      std::fflush(nullptr);
      _exit(0);
    }
  }

 private:
  client::Config cfg_;
  base::CancelFunc cancel_;
  std::unique_ptr<client::Daemon> d_;
};

}  // namespace

base::Error cmdDaemon(Args args) {
  FlagSet fs("daemon");
  client::Config cfg;
  commonFlags(fs, cfg);
  fs.Bool(&cfg.Anonymous, "vrin-id", false,
          "register this PC with nobody logged in while nobody is, so it has a Vrin ID and can be "
          "helped with Remote Desktop");
  if (auto err = parseFlags(fs, args, "zarkel daemon")) return err;

  // Under the service manager (parent process 1) lines also go to
  // zarkel.log in the state folder; from a terminal only to standard error.
  base::UniqueFD log_file;
  if (getppid() == 1 && !cfg.StateDir.empty() && !base::MkdirAll(cfg.StateDir, 0700)) {
    std::string path = base::JoinPath(cfg.StateDir, "zarkel.log");
    log_file.Reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  cfg.Logf = log_file ? base::LogToFDs({log_file.Get(), 2}) : base::LogToFDs({2});

  raiseFileLimit(cfg);
  StopSignals signals;
  Program program(cfg);
  program.Start();
  program.Run(signals);
  return {};
}

base::Error cmdUp(Args args) {
  FlagSet fs("up");
  client::Config cfg;
  loginFlags(fs, cfg);
  commonFlags(fs, cfg);
  if (auto err = parseFlags(fs, args, "zarkel up [--server URL --email E --name NAME]")) return err;
  cfg.Logf = base::LogToFDs({2});

  client::Local local = client::NewLocal(cfg.LocalAPI);
  Presence presence = probeService(local);
  switch (presence) {
    case Presence::kNotAnswering:
    case Presence::kUnknownHost:
      return unusable(presence, local);
    case Presence::kAnswering: {
      base::Result<client::Status> st;
      if (!cfg.Email.empty()) {
        if (cfg.ServerURL.empty()) return base::NewError("--server is required with --email");
        if (auto err = promptPassword(cfg)) return err;
        st = local.Login(cfg.ServerURL, cfg.Email, cfg.Password, cfg.DeviceName);
      } else {
        if (auto err = local.Up()) return err;
        st = local.GetStatus();
      }
      if (!st) return st.error();
      out(summaryText(*st));
      return {};
    }
    case Presence::kAbsent:
      break;
  }

  std::optional<client::State> st;
  if (auto loaded = client::LoadState(cfg.StateDir)) st = std::move(*loaded);
  // A saved identity is used as it is unless credentials are given; without
  // one, both the server and the e-mail are needed.
  bool login = st ? !cfg.ServerURL.empty() || !cfg.Email.empty()
                  : !cfg.ServerURL.empty() && !cfg.Email.empty();
  if (!st && !login) {
    return base::NewError(
        "not logged in yet: the first run needs --server URL and --email (or run zarkel login)");
  }
  if (login) {
    if (auto err = promptPassword(cfg)) return err;
  }

  // From here on a stop signal only ends the context: the daemon then
  // stops and the command returns.
  StopSignals signals;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Event done;
  std::jthread watcher([&, cancel = cancel] {
    if (signals.Wait(done.fd())) cancel();
  });
  auto finish = [&] {
    done.Raise();
    watcher.join();
  };

  if (login) {
    auto fresh = client::Login(ctx, cfg);
    if (!fresh) {
      finish();
      return base::WrapAs(fresh.error(), "login: " + fresh.error().Message());
    }
    st = std::move(*fresh);
    out(fmt::format("Logged in as {} on network {} with address {}\n", base::Quote(st->DeviceName),
                    base::Quote(st->NetworkName), printable(st->NodeIP)));
  }
  if (userspace) applyUserspace(cfg);
  raiseFileLimit(cfg);
  std::string ip = st->NodeIP, network = st->NetworkName;
  client::Daemon d(std::move(st), cfg);
  if (auto err = d.Start(ctx)) {
    d.Stop();
    finish();
    return err;
  }
  out(fmt::format("VELDOR Vrin is up: {} on {}. Press Ctrl+C to stop.\n", printable(ip),
                  printable(network)));
  d.Wait();
  finish();
  return {};
}

base::Error cmdDown(Args args) {
  FlagSet fs("down");
  client::Config cfg;
  commonFlags(fs, cfg);
  if (auto err = parseFlags(fs, args, "zarkel down")) return err;
  client::Local local = client::NewLocal(cfg.LocalAPI);
  if (!local.Reachable()) return base::NewError("VELDOR Vrin is not running");
  if (auto err = local.Down()) return err;
  out("Disconnected.\n");
  return {};
}

}  // namespace zarkel::cli

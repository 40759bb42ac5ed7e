// The process the crash tests kill: it does one kind of work on the files
// the test names, again and again, until a SIGKILL ends it (or the given
// number of times). Around each pass it writes "begin <ns>" and "end <ns>"
// on standard output, in CLOCK_MONOTONIC nanoseconds, so that the test can
// aim its kills at the work rather than at the start-up.
//
//   crash_worker TIMES state DIR
//   crash_worker TIMES backup STORE KEY SRC
//   crash_worker TIMES serve-backup ROOT KEY SRC   (store server and client)
//   crash_worker TIMES http-backup URL KEY SRC     (client of a store server)
//   crash_worker TIMES restore STORE KEY SRC DEST  (the newest snapshot)
//   crash_worker TIMES prune STORE KEY
//
// TIMES 0 means until killed. A failure is printed and ends the worker
// with exit status 1.
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/backup/restore.h"
#include "internal/backup/retention.h"
#include "internal/backup/run.h"
#include "internal/backup/store_client.h"
#include "internal/backup/store_server.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "internal/client/state.h"
#include "testing/crash/crash.h"

namespace zarkel::crash {
namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int64_t monoNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int fail(const std::string& what, const base::Error& err) {
  say(fmt::format("error: {}: {}", what, err.Message()));
  return 1;
}

// Runs pass times (forever for 0), each between "begin" and "end" lines.
int repeat(long times, const std::function<int()>& pass) {
  for (long i = 0; times == 0 || i < times; ++i) {
    say(fmt::format("begin {}", monoNow()));
    if (int code = pass()) return code;
    say(fmt::format("end {}", monoNow()));
  }
  return 0;
}

base::Result<backup::Cipher> cipherOf(const std::string& hex) {
  auto key = backup::ParseKey(hex);
  if (!key) return std::unexpected(key.error());
  return backup::Cipher(*key);
}

int backupInto(long times, backup::Store& store, const backup::Cipher& c, const std::string& src) {
  return repeat(times, [&] {
    backup::RunOptions opts{.Store = &store, .Cipher = &c, .Roots = {src}, .Device = "crash",
                            .DeviceID = kSourceID};
    auto m = backup::Run(base::Context(), opts);
    return m ? 0 : fail("backup", m.error());
  });
}

int work(long times, const std::vector<std::string>& args) {
  const std::string& kind = args.at(0);
  if (kind == "state") {
    client::State st = SampleState(0);
    return repeat(times, [&] {
      st.NodeID++;
      st.PollSeconds = st.NodeID;
      auto err = st.Save(args.at(1));
      return err ? fail("save", err) : 0;
    });
  }
  auto c = cipherOf(args.at(2));
  if (!c) return fail("key", c.error());
  if (kind == "backup") {
    backup::DirStore store(args.at(1));
    return backupInto(times, store, *c, args.at(3));
  }
  if (kind == "serve-backup") {
    backup::Server server(args.at(1), AllowAll);
    base::HTTPServer http(server.Handler());
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln) return fail("listen", ln.error());
    if (auto err = http.Start(std::move(*ln))) return fail("serve", err);
    backup::HTTPStore store("http://" + http.Addr(), kSourceID);
    return backupInto(times, store, *c, args.at(3));
  }
  if (kind == "http-backup") {
    backup::HTTPStore store(args.at(1), kSourceID);
    return backupInto(times, store, *c, args.at(3));
  }
  if (kind == "restore") {
    backup::DirStore store(args.at(1));
    auto m = NewestManifest(store, *c);
    if (!m) return fail("manifest", m.error());
    return repeat(times, [&] {
      backup::RestoreResult result;
      backup::RestoreOptions opts{
          .Store = &store, .Cipher = &*c, .Manifest = &*m, .Paths = {args.at(3)}, .Dest = args.at(4)};
      if (auto err = backup::Restore(base::Context(), opts, result)) return fail("restore", err);
      if (!result.Errors.empty()) {
        return fail("restore", base::NewError(result.Errors[0].Path + ": " + result.Errors[0].Reason));
      }
      return 0;
    });
  }
  if (kind == "prune") {
    backup::DirStore store(args.at(1));
    return repeat(times, [&] {
      auto r = backup::Housekeep(base::Context(), store, *c, base::Time::Now(), KeepNewest());
      return r ? 0 : fail("housekeep", r.error());
    });
  }
  say("error: unknown kind " + kind);
  return 2;
}

}  // namespace
}  // namespace zarkel::crash

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: crash_worker TIMES KIND ARGS...\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    return zarkel::crash::work(std::strtol(argv[1], nullptr, 10), args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
}

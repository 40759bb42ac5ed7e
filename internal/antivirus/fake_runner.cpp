/*
 * Plays the system's process runner in tests and provides temporary files for them. Prepared
 * answers are stored by full argument vector; Run logs the call, looks for an exact match, then
 * tries the general handler, and otherwise reports a program that does not exist. One mutex guards
 * the answers and the log, so calls may come from several threads.
 */
#include "internal/antivirus/fake_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"

namespace zarkel::antivirus {

base::ProcessResult Exited(std::string out, int code, std::string err) {
  base::ProcessResult r;
  r.out = std::move(out);
  r.err = std::move(err);
  r.exit_code = code;
  // A non-zero exit carries an error as well, so callers can test either the code or the error.
  if (code != 0) r.error = base::Errorf("exit status {}", code);
  return r;
}

void FakeRunner::Answer(std::vector<std::string> argv, std::string out, int exit_code,
                        std::string err) {
  // The values are captured by copy, so the same answer can be given on every matching call.
  Handle(std::move(argv),
         [out, exit_code, err](const base::Command&) { return Exited(out, exit_code, err); });
}

void FakeRunner::Killed(std::vector<std::string> argv, int signal, std::string out) {
  Handle(std::move(argv), [signal, out](const base::Command&) {
    base::ProcessResult r;
    r.out = out;
    r.signal = signal;
    // Any signal other than SIGKILL gets the "terminated" text.
    r.error = base::NewError(signal == SIGKILL ? "signal: killed" : "signal: terminated");
    return r;
  });
}

void FakeRunner::Hang(std::vector<std::string> argv) {
  std::lock_guard lock(mu_);
  answers_[std::move(argv)] = Entry{Kind::kHang, nullptr};
}

void FakeRunner::NoStart(std::vector<std::string> argv) {
  Handle(std::move(argv), [](const base::Command& cmd) {
    base::ProcessResult r;
    r.error = base::Errno("fork/exec", cmd.argv[0], ENOENT);
    return r;
  });
}

void FakeRunner::Handle(std::vector<std::string> argv,
                        std::function<base::ProcessResult(const base::Command&)> fn) {
  std::lock_guard lock(mu_);
  answers_[std::move(argv)] = Entry{Kind::kAnswer, std::move(fn)};
}

void FakeRunner::Otherwise(std::function<base::ProcessResult(const base::Command&)> fn) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(fn);
}

base::ProcessResult FakeRunner::Run(const base::Context& ctx, const base::Command& cmd) {
  Entry entry;
  {
    // The entry is copied under the lock and used after its release, so a hanging run does not
    // hold up other threads and a handler may call back into this object.
    std::lock_guard lock(mu_);
    calls_.push_back(cmd.argv);
    auto it = answers_.find(cmd.argv);
    if (it != answers_.end()) {
      entry = it->second;
    } else if (otherwise_) {
      entry.fn = otherwise_;
    }
  }
  if (entry.kind == Kind::kHang) {
    ctx.Wait();
    base::ProcessResult r;
    r.signal = SIGKILL;
    r.error = ctx.Err();
    return r;
  }
  if (!entry.fn) {
    base::ProcessResult r;
    r.error = base::Errno("fork/exec", cmd.argv.empty() ? "" : cmd.argv[0], ENOENT);
    return r;
  }
  return entry.fn(cmd);
}

std::vector<std::vector<std::string>> FakeRunner::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeRunner::Count(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), argv));
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarkel-av-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing from the
  // destructor.
  std::error_code ec;
  // Held files have mode 0; removal needs only the folder's permissions.
  std::filesystem::remove_all(path_, ec);
}

void PutFile(const std::string& path, const std::string& content, unsigned mode) {
  // A failed ASSERT returns from PutFile only; the calling test goes on.
  ASSERT_FALSE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_FALSE(base::WriteFileAtomic(path, content, mode, false)) << path;
}

}  // namespace zarkel::antivirus

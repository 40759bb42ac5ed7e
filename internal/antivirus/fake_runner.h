// A Runner for tests that answers from recorded outputs, keyed on the
// program and its arguments.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace zarkel::antivirus {

class FakeRunner final : public base::Runner {
 public:
  // Standard output (with the error output when the call combines them),
  // standard error and exit code of one run.
  void Answer(std::vector<std::string> argv, std::string out, int exit_code = 0,
              std::string err = "");
  // The run is ended by a signal (after printing out).
  void Killed(std::vector<std::string> argv, int signal, std::string out = "");
  // The run waits until its context ends (a time limit under test).
  void Hang(std::vector<std::string> argv);
  // The program cannot be started.
  void NoStart(std::vector<std::string> argv);
  // A computed answer.
  void Handle(std::vector<std::string> argv,
              std::function<base::ProcessResult(const base::Command&)> fn);
  // Answer for every call without an answer of its own; without one, such a
  // call fails to start.
  void Otherwise(std::function<base::ProcessResult(const base::Command&)> fn);

  base::ProcessResult Run(const base::Context& ctx, const base::Command& cmd) override;

  // Every argument vector run, in order.
  std::vector<std::vector<std::string>> Calls();
  // How many times argv was run.
  int Count(const std::vector<std::string>& argv);

 private:
  enum class Kind { kAnswer, kHang };
  struct Entry {
    Kind kind = Kind::kAnswer;
    std::function<base::ProcessResult(const base::Command&)> fn;
  };
  std::mutex mu_;
  std::map<std::vector<std::string>, Entry> answers_;
  std::function<base::ProcessResult(const base::Command&)> otherwise_;
  std::vector<std::vector<std::string>> calls_;
};

// A result as the system runner would give it.
base::ProcessResult Exited(std::string out, int code, std::string err = "");

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path/rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path, making its folders; fails the test on error.
void PutFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace zarkel::antivirus

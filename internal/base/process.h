// Running other programs.
//
// Every child process goes through a Runner, so tests can replace the system
// with recorded answers. The system runner starts the program with an
// argument vector (never a shell) in a process group of its own, feeds its
// standard input, drains both output pipes, and kills the whole group when
// the context ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zarkel::base {

struct Command {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // The whole environment ("NAME=value"); absent means this process's.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty means this process's.
  std::string dir;
  // Written to the program's standard input, which is then closed.
  std::string input;
  // Standard error goes into `out` together with standard output, in the
  // order the program wrote them.
  bool combine_output = false;
  // Bytes kept of each output; the rest is read and dropped.
  size_t output_limit = 16 << 20;
};

struct ProcessResult {
  std::string out;     // standard output (with standard error when combined)
  std::string err;     // standard error when not combined
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  // None for exit status 0. Otherwise: the start failure, "exit status N",
  // "signal: killed" (and the like), or the context's error when the context
  // ended the program.
  Error error;

  bool ok() const { return !error; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual ProcessResult Run(const Context& ctx, const Command& cmd) = 0;
};

// The real runner.
Runner& SystemRunner();

// The failure of a system tool as the user sees it: "tool args: failure:
// output" (argv joined by single blanks, output trimmed), wrapping the
// runner's error.
Error ToolError(const std::vector<std::string>& argv, const ProcessResult& res,
                std::string_view output);

}  // namespace zarkel::base

// Command-line flag sets with the system's rules: one or two leading dashes,
// the value after "=" or as the next argument, switches set by their name
// alone (or "=true"/"=false"), integers in any base prefix (0x, 0o, 0b, 0),
// parsing that stops at the first argument that is not a flag, at a lone
// "-", or after a lone "--".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace zarkel::base {

// What a flag set hands back instead of returning normally: the process is
// to end with this status (0 after -h or -help, 2 after a flag error). The
// flag set has already written its message and usage.
struct FlagExit {
  int code = 2;
  std::string Message() const;
};

class FlagSet {
 public:
  // Writes error lines and usage through out (standard error when empty).
  explicit FlagSet(std::string name, std::function<void(std::string_view)> out = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Registers a flag bound to *target (which must outlive Parse) and writes
  // the default into it. Names come without dashes.
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Int(int* target, std::string name, int def, std::string help);
  void Uint(uint64_t* target, std::string name, uint64_t def, std::string help);
  // A flag that may be given many times: fn gets each value as it comes; its
  // error refuses the value. The usage names its values with type.
  void Func(std::string name, std::string help, std::function<Error(std::string_view)> fn,
            std::string type = "value");

  // Sets the flags from args and returns the positional arguments. A flag
  // error or -h/-help writes its text and usage and returns a FlagExit
  // error (As<FlagExit>).
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);

  // "Usage of NAME:" and every flag in name order.
  std::string Usage() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag;
  Error fail(std::string message);
  void write(std::string_view text) const;

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Integer texts as the flags read them; errors say "parse error" or "value
// out of range".
Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max);
Result<uint64_t> ParseUint(std::string_view text);
Result<bool> ParseBool(std::string_view text);

}  // namespace zarkel::base

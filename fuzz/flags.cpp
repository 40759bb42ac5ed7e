// A command line as the flag set reads it: the arguments, separated by
// NUL bytes, against a set with one flag of each kind.
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/flags.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> args;
  while (!in.Empty() && args.size() < 64) args.emplace_back(in.Until('\0'));
  std::string printed;
  base::FlagSet fs("fuzz", [&](std::string_view s) { printed += s; });
  std::string name;
  bool verbose = false;
  int mtu = 0;
  uint64_t limit = 0;
  std::vector<std::string> tags;
  fs.String(&name, "name", "", "a name");
  fs.Bool(&verbose, "verbose", false, "a switch");
  fs.Int(&mtu, "mtu", 0, "an integer");
  fs.Uint(&limit, "limit", 0, "an unsigned integer");
  fs.Func("tag", "given many times", [&](std::string_view v) -> base::Error {
    if (v.empty()) return base::NewError("empty tag");
    tags.emplace_back(v);
    return {};
  });
  auto rest = fs.Parse(args);
  if (rest && rest->size() > args.size()) __builtin_trap();
  for (const auto& a : args) {
    (void)base::ParseInt(a, INT32_MIN, INT32_MAX);
    (void)base::ParseUint(a);
    (void)base::ParseBool(a);
  }
  return 0;
}

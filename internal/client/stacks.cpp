// The threads of the service, for GET /debug/stacks.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

// The state letter of a /proc stat line: the field after the name in
// parentheses (the name itself may hold blanks and parentheses).
std::string stateOf(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return "?";
  return std::string(1, stat[close + 2]);
}

}  // namespace

std::string Stacks() {
  std::vector<long> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') tids.push_back(tid);
    }
    ::closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = fmt::format("{} threads\n", tids.size());
  for (long tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    auto comm = base::ReadFile(base + "comm");
    auto stat = base::ReadFile(base + "stat");
    // A thread that ended while we looked is simply left out.
    if (!comm || !stat) continue;
    out += fmt::format("thread {} {} [{}]\n", tid, base::TrimSpace(*comm), stateOf(*stat));
  }
  return out;
}

}  // namespace zarkel::client

// The daemon's configuration: its log sink and the state folder rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/client.h"

namespace zarkel::client {
namespace {

TEST(Config, LogfFormatsIntoTheSinkOrDropsWithoutOne) {
  Config cfg;
  cfg.logf("dropped {}", 1);  // no sink: nothing happens

  std::vector<std::string> lines;
  cfg.Logf = base::Logf([&](std::string_view line) { lines.emplace_back(line); });
  Config copy = cfg;  // each daemon holds a copy; the sink goes with it
  copy.logf("state: saved {} in {}", "state.json", "/tmp");
  EXPECT_EQ(lines, std::vector<std::string>{"state: saved state.json in /tmp"});
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Config, DefaultStateDir) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::optional<std::string> env, home;
    std::string want;
  } cases[] = {
      {"/srv/vrin", "/home/a", "/srv/vrin"},
      // Empty counts as not set.
      {"", "/home/a", root ? "/var/lib/veldor-vrin" : "/home/a/.local/share/veldor-vrin"},
      {std::nullopt, std::nullopt, root ? "/var/lib/veldor-vrin" : ".local/share/veldor-vrin"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZARKEL_STATE_DIR", c.env);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(DefaultStateDir(), c.want) << c.env.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zarkel::client

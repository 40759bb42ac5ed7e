// Times that read in central European time (no zone data needed) while a
// test runs, the zone being put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zarkel::cli {

// Sets TZ for its lifetime.
class ScopedCET {
 public:
  ScopedCET() {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_tz_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~ScopedCET() {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedCET(const ScopedCET&) = delete;
  ScopedCET& operator=(const ScopedCET&) = delete;

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

class CETTest : public ::testing::Test {
 protected:
  void SetUp() override { zone_.emplace(); }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<ScopedCET> zone_;
};

}  // namespace zarkel::cli

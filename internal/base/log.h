// Logging through an injected function.
//
// A Logf takes finished lines; each area puts its own prefix in the format
// ("sync: {}"). There are no levels. An empty Logf drops everything. The
// writers made here put the local time stamp "2006/01/02 15:04:05 " in front
// of every line. Never log a secret.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarkel::base {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(fmt::format_string<A...> format, A&&... args) const {
    if (sink_) sink_(fmt::format(format, std::forward<A>(args)...));
  }
  void Line(std::string_view line) const {
    if (sink_) sink_(line);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// A Logf writing each line, time-stamped and ending in a newline, to every
// given file descriptor with one write per descriptor. The descriptors stay
// the caller's.
Logf LogToFDs(std::vector<int> fds);

}  // namespace zarkel::base

/*
 * Sends two lines through a pipe and checks that each comes out stamped, formatted and ended by
 * exactly one newline.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zarkel::base {
namespace {

TEST(Log, LinesAreStampedAndEndInANewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logf logf = LogToFDs({fds[1]});
  logf("sync: {} of {}", 1, "two");
  logf.Line("up: done\n");
  Logf().Line("dropped");  // an empty Logf writes nothing
  ::close(fds[1]);
  // Both lines are already in the pipe and far shorter than 4096 bytes, so a single read collects
  // them.
  std::string out(4096, '\0');
  out.resize(static_cast<size_t>(::read(fds[0], out.data(), out.size())));
  ::close(fds[0]);
  // "2006/01/02 15:04:05 " then the line.
  auto stamped = [](std::string_view line, std::string_view text) {
    // "d" stands for any digit and other characters for themselves; the extra 1 in the length
    // check is the newline.
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() != kShape.size() + text.size() + 1 || line.back() != '\n') return false;
    for (size_t i = 0; i < kShape.size(); i++) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return line.substr(kShape.size(), text.size()) == text;
  };
  size_t first = out.find('\n') + 1;
  EXPECT_TRUE(stamped(std::string_view(out).substr(0, first), "sync: 1 of two")) << out;
  EXPECT_TRUE(stamped(std::string_view(out).substr(first), "up: done")) << out;
}

}  // namespace
}  // namespace zarkel::base

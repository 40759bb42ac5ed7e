#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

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
  std::string out(4096, '\0');
  out.resize(static_cast<size_t>(::read(fds[0], out.data(), out.size())));
  ::close(fds[0]);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (sync: 1 of two|up: done)\n)");
  size_t first = out.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(out.substr(0, first), line)) << out;
  EXPECT_TRUE(std::regex_match(out.substr(first), line)) << out;
}

}  // namespace
}  // namespace zarkel::base

/*
 * Builds the help text with usageText() while ZARKEL_STATE_DIR names a folder, then checks the
 * layout piece by piece: the heading, the columns of single commands and the closing line with
 * that folder as the default. The variable is unset before the first expectation, so a failed one
 * cannot leave it to other tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

TEST(UsageTest, ColumnsAndStateFolder) {
  setenv("ZARKEL_STATE_DIR", "/srv/vrin state", 1);
  std::string text = usageText();
  unsetenv("ZARKEL_STATE_DIR");
  EXPECT_TRUE(text.starts_with("VELDOR Vrin client\n\nUsage:\n"));
  // Arguments of up and login in column 18, descriptions in column 60, a
  // longer synopsis followed by three blanks.
  EXPECT_NE(text.find("\n  zarkel up      [--server URL --email E --name NAME]      connect "
                      "(logs in first when credentials are given)\n"),
            std::string::npos);
  // "  zarkel down" is 13 characters, so 46 blanks fill up to column 59.
  EXPECT_NE(
      text.find("\n  zarkel down" + std::string(59 - 13, ' ') + "disconnect, keep the identity\n"),
      std::string::npos);
  EXPECT_NE(text.find("\n  zarkel login   --server URL --email E [--password P] [--name NAME]   "
                      "register with your VELDOR Vrin account\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  zarkel version\n"), std::string::npos);
  EXPECT_EQ(text.find("antivirus"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("\n\nCommon flags: --state-dir DIR (default: /srv/vrin state), "
                     "--local-api ADDR, --verbose\n"));
}

}  // namespace
}  // namespace zarkel::cli

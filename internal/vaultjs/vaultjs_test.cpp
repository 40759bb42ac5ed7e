/*
 * Calls ServeFile directly with a table of paths and checks the status, headers and body of each
 * answer. The expected bodies are read from the source tree at run time, so built-in bytes that
 * differ from the files there fail the test.
 */
#include "internal/vaultjs/vaultjs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zarkel::vaultjs {
namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that.
std::string ReadSource(const std::string& name) {
  const char* root = std::getenv("ZARKEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/internal/vaultjs/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServeFile, ServesTheThreeFilesAndNothingElse) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string file;  // source file whose bytes are the body; empty for 404
  };
  // "/vault/" loses its slash and is looked up as "vault". Names are case-sensitive, and
  // embedded.h sits in the source directory without being served.
  const Case cases[] = {
      {"/vault/vault.js", 200, "text/javascript; charset=utf-8", "vault.js"},
      {"/vault/vault-ui.js/", 200, "text/javascript; charset=utf-8", "vault-ui.js"},
      {"/vault/vault.css", 200, "text/css; charset=utf-8", "vault.css"},
      {"/vault/index.html", 404, "text/plain; charset=utf-8", ""},
      {"/vault/", 404, "text/plain; charset=utf-8", ""},
      {"/vault/VAULT.JS", 404, "text/plain; charset=utf-8", ""},
      {"/vault/embedded.h", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::ServerRequest req;
    req.method = "GET";
    req.path = c.path;
    base::ServerResponse res;
    ServeFile(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(base::FindHeader(res.headers, "Content-Type"), c.type);
    EXPECT_EQ(base::FindHeader(res.headers, "X-Content-Type-Options"), "nosniff");
    if (c.file.empty()) {
      EXPECT_EQ(res.body, "404 page not found\n");
    } else {
      EXPECT_EQ(base::FindHeader(res.headers, "Cache-Control"), "no-cache");
      std::string want = ReadSource(c.file);
      // Stops here when the source file was not found, for example with the wrong working
      // directory.
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(res.body, want);
    }
  }
}

}  // namespace
}  // namespace zarkel::vaultjs

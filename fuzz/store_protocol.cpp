// Raw bytes to the backup store server (a folder store under a temporary
// folder; every caller allowed), as a device of the network may send them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz/fuzz.h"
#include "internal/backup/store_server.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"

using namespace zarkel;

namespace {

std::string root;

struct Rig {
  Rig() {
    char dir[] = "/tmp/zarkel-fuzz-store-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    root = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    store = std::make_unique<backup::Server>(
        root, [](const base::ServerRequest&, uint32_t) { return backup::Caller{"fuzz", true}; });
    http = std::make_unique<base::HTTPServer>(store->Handler());
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln || http->Start(std::move(*ln))) std::abort();
    addr = http->Addr();
  }
  std::unique_ptr<backup::Server> store;
  std::unique_ptr<base::HTTPServer> http;
  std::string addr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();  // lives as long as the process
  (void)fuzz::Exchange(rig->addr, fuzz::Text(data, size));
  return 0;
}

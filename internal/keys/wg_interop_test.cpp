// Our public keys must be the ones the standard WireGuard tools derive.
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/keys/keys.h"

namespace zarkel::keys {
namespace {

TEST(KeysInterop, WgPubkeyAgrees) {
  for (int i = 0; i < 8; i++) {
    auto k = NewPrivateKey().value();
    base::Command cmd;
    cmd.argv = {"wg", "pubkey"};
    cmd.input = k.String() + "\n";
    auto res = base::SystemRunner().Run(base::Context::Background(), cmd);
    ASSERT_TRUE(res.ok()) << res.error.Message() << res.err;
    EXPECT_EQ(res.out, k.Public().String() + "\n");
  }
}

}  // namespace
}  // namespace zarkel::keys

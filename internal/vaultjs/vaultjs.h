// The password vault's browser files: vault.js (the global ZKVault:
// encryption, the vault API client, flows and tools), vault-ui.js (the
// global ZKVaultUI: the vault's screens) and vault.css (their scoped look).
// They are built into the program and served to the app page unchanged.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/http_server.h"

namespace zarkel::vaultjs {

// The bytes of the embedded file of that name; only "vault.js",
// "vault-ui.js" and "vault.css" exist.
std::optional<std::string_view> File(std::string_view name);

// The handler of GET /vault/{file}: the file named by the last element of
// the path (a trailing "/" ignored) with its script or style-sheet type,
// "no-cache" and "nosniff"; 404 "404 page not found" for any other name.
void ServeFile(base::ServerRequest& req, base::ServerResponse& res);

}  // namespace zarkel::vaultjs

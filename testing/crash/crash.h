// What the crash tests and the process they kill agree on.
#pragma once

#include <cstdint>
#include <string>

#include "internal/backup/cipher.h"
#include "internal/backup/retention.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/backup/store_server.h"
#include "internal/base/http_server.h"
#include "internal/client/state.h"

namespace zarkel::crash {

// The device whose backups the tests make.
inline constexpr uint32_t kSourceID = 7;
inline constexpr std::string_view kSourceName = "crash";

// A store server's check that lets every caller write as the device.
backup::Caller AllowAll(const base::ServerRequest& req, uint32_t id);

// A State of some size (a network of peers), numbered n.
client::State SampleState(uint32_t n);

// The manifest of the store's newest snapshot; ErrNotFound when it has none.
base::Result<backup::Manifest> NewestManifest(backup::Store& store, const backup::Cipher& c);

// Keeps the newest snapshot of the day and drops the others.
backup::Policy KeepNewest();

}  // namespace zarkel::crash

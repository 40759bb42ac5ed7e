// The updater's state, owned by the Daemon (update.cpp, update_download.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http.h"
#include "internal/client/status.h"
#include "internal/client/update.h"
#include "internal/control/records.h"

namespace zarkel::client {

struct UpdateFeature {
  std::mutex mu;  // upMu: guards status, manifest and noted
  UpdateStatus status;
  control::UpdateManifest manifest;  // of the last successful check
  std::string noted;                 // the last version the server offered
  std::atomic<int64_t> got{0};       // bytes of the installer on disk
  std::atomic<int64_t> watched{0};   // ticks the download's watcher has looked at (for tests)
  std::atomic<bool> deferred{false};  // a re-check of a waiting automatic update is armed
  Installer installer;

  std::once_flag http_once;
  std::unique_ptr<base::HTTPClient> http;

  // Transfers that did not return in time after being cancelled; joined
  // before the next download touches the part file.
  std::mutex stray_mu;
  std::vector<std::thread> strays;

  // Waits for the started installer and records its failure.
  std::thread installing;
  std::shared_ptr<std::atomic<bool>> reaped = std::make_shared<std::atomic<bool>>(false);

  ~UpdateFeature();
};

}  // namespace zarkel::client

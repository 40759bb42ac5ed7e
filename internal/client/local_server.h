// The local API server: HTTP/1.1 and JSON on a loopback address, one thread
// per connection, guarded against browsers and other users' processes.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace zarkel::client {

class Daemon;

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Stops accepting and lets running requests finish for up to 2 s.
  virtual void Close() = 0;
  // The address it listens on ("127.0.0.1:41821").
  virtual std::string Addr() const = 0;
};

// Listens on addr and serves the daemon's routes behind the guard: loopback
// Host and Origin, JSON for every change, and changes (and WebSockets) only
// from root, the service's own user or members of cfg.AdminGroup. A
// non-loopback addr or a listen failure is returned and nothing runs.
base::Result<std::unique_ptr<LocalServer>> newLocalServer(Daemon& d, const std::string& addr);

}  // namespace zarkel::client

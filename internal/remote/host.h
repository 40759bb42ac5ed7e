// The agent's loopback endpoint. The tray registers its port and token with
// the service; for each viewer the service connects, writes the 16 token
// bytes and the viewer label, and the host runs one session on the
// connection.
//
// Any local process can connect, so a connection gets a time limit for its
// token and its label, and connections still owing their token are capped
// per local account: beyond the cap the account's oldest of them is
// dropped, so that one account's flood never drops the service's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/remote/agent.h"

namespace zarkel::remote {

struct HostOptions {
  // Time for the token, and again for the label.
  base::Duration handshake_timeout = std::chrono::seconds(10);
  // Connections of one local account that have not yet sent their token.
  size_t max_pending = 8;
  // The local account at the other end of an accepted connection; none
  // when unknown. Null: every connection counts as one account's.
  std::function<std::optional<uint32_t>(int fd)> account;
  // Where connections come from; a listener on 127.0.0.1 with a port of the
  // system's choice when null.
  std::unique_ptr<base::Listener> listener;
  // Paces the retries after accept errors; the system clock when null.
  base::Clock* clock = nullptr;
};

class Host {
 public:
  // Ends every session and waits for them (Close).
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Accepts connections until the listener is closed or fails for good; one
  // thread waits for the tokens of them all, and each verified connection
  // is served on a thread of its own; temporary failures (out of
  // descriptors or memory, network errors the kernel passes on) are retried
  // after a pause that doubles from 5 ms up to 1 s. One caller at a time.
  void Serve();

  uint16_t Port() const { return port_; }
  // The token as 32 lower-case hexadecimal digits.
  std::string Token() const;
  // Sessions being served (token verified).
  int Active() const;

  // Stops accepting, ends every session (the agents send their end
  // message) and waits for their threads. Safe from any thread, more than
  // once; the host serves nothing afterwards.
  void Close();

 private:
  struct Impl;
  friend base::Result<std::unique_ptr<Host>> NewHostWith(SessionHooks hooks, HostOptions options);
  Host(std::unique_ptr<Impl> impl, uint16_t port);

  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

// A host with the given hooks (empty ones become this platform's) and a new
// random token. Fails when it cannot listen or has no random source.
base::Result<std::unique_ptr<Host>> NewHostWith(SessionHooks hooks, HostOptions options = {});

}  // namespace zarkel::remote

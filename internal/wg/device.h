// Our userspace WireGuard device.
//
// A Device moves IP packets between a TUN device and its peers: it routes
// each packet read from the TUN to a peer by the allowed-IPs table, seals it
// with that peer's current session and sends it through the bind; it opens
// what the bind receives, checks it, and writes the packets to the TUN. It
// is configured only through the configuration text (IpcSet / IpcGet):
//
//   private_key=<64 hex>
//   listen_port=51820
//   public_key=<64 hex>
//   endpoint=192.0.2.1:51820
//   allowed_ip=10.0.0.2/32
//
// Every timer runs on the injected clock, so tests drive a device with a
// base::FakeClock and never sleep.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/tun/tun.h"
#include "internal/wg/conn.h"

namespace zarkel::wg {

// Where the device's log lines go. Either function may be empty, which
// drops those lines. Lines carry no secret.
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

// A logger writing to standard output, one line per call: "DEBUG: " or
// "ERROR: ", then prefix, then the local time "2006/01/02 15:04:05 ", then
// the text. Verbose lines only when `verbose` is set.
Logger NewLogger(bool verbose, std::string prefix);

class DeviceCore;

class Device {
 public:
  // A device that is down, with no key and no peers. From here on it owns
  // tun and bind: Close closes both. `clock` must outlive the device.
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger log,
         base::Clock& clock = base::SystemClock());
  // Close().
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured listen port and starts the peers (a
  // peer with a persistent keepalive sends one at once). Up on an up
  // device does nothing. Fails with the bind's error, leaving the device
  // down; after Close: "wg: device closed".
  base::Error Up();
  // Closes the bind and forgets every session; the configuration stays.
  base::Error Down();
  // Down, then closes the TUN device and the bind and joins every thread
  // the device started. Idempotent.
  void Close();

  // Ends when the device stops for good. After Close its error is "context
  // canceled". A read of the TUN device or the bind that fails for good
  // (anything but an interruption, a lack of buffer space or a fault of
  // one packet, which are retried with a growing delay) closes the TUN and
  // the bind at once, logs the error and ends Done with it; Up and IpcSet
  // fail from then on, and Close is still due.
  base::Context Done() const;

  // Applies a configuration text. The whole text is read and checked first:
  // an error (unknown key, bad value, a peer key before any public_key)
  // changes nothing. Serialised with IpcGet.
  base::Error IpcSet(std::string_view text);
  // The configuration and the peers' counters as configuration text, each
  // line ending in "\n". It holds the private and preshared keys: the
  // caller wipes it after use, as it does the texts it gives IpcSet.
  base::Result<std::string> IpcGet();

  // Makes the device act as if it were under load (every handshake message
  // must carry a valid cookie MAC, else it is answered with a cookie
  // reply) whatever the real load is. For tests and for operators under a
  // handshake flood.
  void ForceUnderLoad(bool on);

 private:
  friend DeviceCore& CoreOf(Device& d);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarkel::wg

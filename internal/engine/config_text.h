// The configuration texts the engine exchanges with its device. Internal
// to the package; separate from the Engine so the texts can be checked
// without a device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"

namespace zarkel::engine {

// Keepalive seconds as the device takes them: 0 or less becomes 25 s, the
// fraction is dropped (under one second writes 0: keepalive off).
int64_t KeepaliveSeconds(base::Duration d);

// The text that turns the device's peers from `prev` into `next`. Without
// a previous set (nullopt) every peer is written after "replace_peers=true".
std::string PeersText(const std::optional<std::vector<Peer>>& prev, const std::vector<Peer>& next);

// The uplink text: "replace_peers=true" and the server as the only peer.
std::string UplinkText(const keys::PublicKey& server, std::string_view psk, const base::Addr& addr,
                       uint16_t port, base::Duration keepalive,
                       const std::vector<base::Prefix>& allowed);

// Reads the device's get text; never fails (see Engine::Status).
StatusMap ParseStatus(std::string_view text);

// 64 hex digits (either case) into a key. Errors: "bad hex key length",
// or the parse error of the first bad pair.
base::Result<keys::PublicKey> decodeHex(std::string_view text);

}  // namespace zarkel::engine

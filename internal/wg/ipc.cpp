// The configuration text: IpcSet reads and checks a whole text before it
// changes anything; IpcGet writes the configuration back with each peer's
// counters.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/wg/core.h"

namespace zarkel::wg {
namespace {

// One peer section of the text, from a public_key line to the next one. An empty optional or null
// endpoint means the text did not mention that setting, so IpcSet leaves the peer's current value
// alone.
struct PeerChange {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key;
  EndpointPtr endpoint;
  std::optional<uint16_t> keepalive;
  bool replace_allowed_ips = false;
  std::vector<base::Prefix> allowed_ips;

  // Declaring a destructor also removes the implicit move constructor, so when the peers vector
  // grows it copies its elements and destroys the old ones, and each old preshared key is wiped
  // before its block is freed.
  ~PeerChange() {
    if (preshared_key) Wipe(*preshared_key);
  }
};

// A whole parsed text, not yet applied. Device settings are optionals for the same reason as in
// PeerChange; peers keeps the order of the text, and a key named twice gives two entries that are
// applied one after the other.
struct Change {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerChange> peers;

  ~Change() {
    if (private_key) Wipe(*private_key);
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly two digits per byte, in either case, high half first: "1f" gives 1 << 4 | 15 = 31.
// A bad digit wipes what was already decoded before giving up.
std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 2 * kKeySize) return std::nullopt;
  std::optional<Key> k(std::in_place);
  for (size_t i = 0; i < kKeySize; i++) {
    int hi = HexDigit(v[2 * i]), lo = HexDigit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(*k);
      return std::nullopt;
    }
    (*k)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

// Decimal digits only: a sign, a space or an empty value is refused. Leading zeros pass as long as
// the whole is at most 20 characters. max must be at least 9, or max - d below would wrap around.
std::optional<uint64_t> ParseUint(std::string_view v, uint64_t max) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never passes max or overflows. With max 65535, "65536"
    // reaches n = 6553 and d = 6; (65535 - 6) / 10 is 6552, so it is refused, while a last digit
    // of 5 gives 6553 and passes.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The configuration text we give out holds secrets: it grows only through
// Append, which wipes every buffer it leaves behind.
void Append(std::string& out, std::string_view s) {
  if (out.size() + s.size() > out.capacity()) {
    std::string bigger;
    // At least doubling keeps the number of moves small: a full 4096-byte buffer becomes 8192. The
    // wipe covers the old capacity, not just its size, and must come before the swap, after which
    // the old buffer is freed with bigger.
    bigger.reserve(std::max(2 * out.capacity(), out.size() + s.size()));
    bigger.append(out);
    Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.capacity()));
    out.swap(bigger);
  }
  out.append(s);
}

void AppendHex(std::string& out, const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[2 * kKeySize];
  for (size_t i = 0; i < kKeySize; i++) {
    hex[2 * i] = kDigits[k[i] >> 4];
    hex[2 * i + 1] = kDigits[k[i] & 15];
  }
  Append(out, std::string_view(hex, sizeof hex));
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(hex), sizeof hex));
}

// Ors all bytes together rather than stopping at the first nonzero one. IpcSet uses it to
// recognise an all-zero private key, which clears the identity.
bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

base::Error Invalid(size_t line, std::string_view key, std::string_view why) {
  return base::Errorf("wg: line {}: invalid {}: {}", line, key, why);
}

// Goes through the text line by line and touches nothing but its own Change, so an error at any
// line leaves the device as it was. The first public_key line ends the device settings; from then
// on each key belongs to the latest peer. Messages about a bad key value do not repeat the value,
// unlike those for numbers.
base::Result<Change> Parse(std::string_view text, Bind& bind) {
  Change c;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the rest, so the last line needs no
    // newline. Empty lines are skipped but still counted, which keeps the line numbers in messages
    // right.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line_no++;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(base::Errorf("wg: line {}: expected key=value", line_no));
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Flags can only be switched on; to leave one off, the text omits the line. The returned error
    // converts to true when there is a failure, hence the form of the checks below.
    auto is_true = [&]() -> base::Error {
      if (value != "true")
        return Invalid(line_no, key, fmt::format("want true, got \"{}\"", value));
      return {};
    };

    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return std::unexpected(Invalid(line_no, key, "want 64 hexadecimal digits"));
      c.peers.emplace_back();
      c.peers.back().public_key = *k;
      continue;
    }
    if (c.peers.empty()) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return std::unexpected(Invalid(line_no, key, "want 64 hexadecimal digits"));
        c.private_key = *k;
      } else if (key == "listen_port") {
        auto n = ParseUint(value, 65535);
        if (!n) return std::unexpected(Invalid(line_no, key, fmt::format("\"{}\"", value)));
        c.listen_port = static_cast<uint16_t>(*n);
      } else if (key == "fwmark") {
        auto n = ParseUint(value, 0xffffffff);
        if (!n) return std::unexpected(Invalid(line_no, key, fmt::format("\"{}\"", value)));
        c.fwmark = static_cast<uint32_t>(*n);
      } else if (key == "replace_peers") {
        if (auto err = is_true()) return std::unexpected(err);
        c.replace_peers = true;
      } else {
        return std::unexpected(
            base::Errorf("wg: line {}: unknown device key \"{}\"", line_no, key));
      }
      continue;
    }
    PeerChange& p = c.peers.back();
    if (key == "remove") {
      if (auto err = is_true()) return std::unexpected(err);
      p.remove = true;
    } else if (key == "update_only") {
      if (auto err = is_true()) return std::unexpected(err);
      p.update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return std::unexpected(Invalid(line_no, key, "want 64 hexadecimal digits"));
      p.preshared_key = *k;
    } else if (key == "endpoint") {
      // The bind decides what an endpoint looks like, so the same text can be valid for one bind
      // and refused by another.
      auto ep = bind.ParseEndpoint(value);
      if (!ep) return std::unexpected(base::Wrap(ep.error(), fmt::format("wg: line {}", line_no)));
      p.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto n = ParseUint(value, 65535);
      if (!n) return std::unexpected(Invalid(line_no, key, fmt::format("\"{}\"", value)));
      p.keepalive = static_cast<uint16_t>(*n);
    } else if (key == "replace_allowed_ips") {
      if (auto err = is_true()) return std::unexpected(err);
      p.replace_allowed_ips = true;
      // Also forgets prefixes listed earlier in this same section: allowed_ip A,
      // replace_allowed_ips, allowed_ip B leaves only B.
      p.allowed_ips.clear();
    } else if (key == "allowed_ip") {
      auto pre = base::ParsePrefix(value);
      if (!pre || !pre->IsValid()) {
        return std::unexpected(Invalid(line_no, key, fmt::format("\"{}\"", value)));
      }
      p.allowed_ips.push_back(*pre);
    } else if (key == "protocol_version") {
      // Checked but not stored; version 1 is the only one accepted.
      if (value != "1") {
        return std::unexpected(Invalid(line_no, key, fmt::format("unsupported \"{}\"", value)));
      }
    } else {
      return std::unexpected(base::Errorf("wg: line {}: unknown peer key \"{}\"", line_no, key));
    }
  }
  return c;
}

}  // namespace

// The caller holds mu but not the peer's own lock, which is taken here. The pointer is passed by
// value so that the peer outlives the erase, even when the caller passes the map's own entry. The
// erase also invalidates any iterator to that entry.
void DeviceCore::RemovePeerLocked(std::shared_ptr<Peer> peer) {
  allowed_ips.RemovePeer(peer.get());
  {
    std::lock_guard lock(peer->mu);
    peer->removed = true;
    peer->ResetSessions();
  }
  const Key key = peer->public_key;
  peers.erase(key);
  Verbose("{}: removed", peer->name);
}

// Applies a parsed text in a fixed order: identity, port, mark, replace_peers, then the peers one
// by one. ipc_mu is held throughout, so sets and gets do not overlap; mu is released before the
// bind is reopened and keepalives are sent.
base::Error DeviceCore::IpcSet(std::string_view text) {
  std::lock_guard ipc(ipc_mu);
  if (closed || life.Done()) return base::NewError("wg: device closed");
  auto parsed = Parse(text, *bind);
  if (!parsed) return parsed.error();
  Change& c = *parsed;

  // Peers whose keepalive was just turned on. Shared pointers keep them alive until the sending at
  // the end, after the locks are gone.
  std::vector<std::shared_ptr<Peer>> keepalive;
  bool rebind = false;
  {
    std::unique_lock lock(mu);
    Key own_public{};
    bool have_identity, key_changed = false;
    {
      std::lock_guard id_lock(identity_mu);
      // Sending the current private key again changes nothing, so running sessions survive it.
      if (c.private_key && (!identity.set || identity.private_key != *c.private_key)) {
        identity.set = !IsZero(*c.private_key);
        identity.private_key = *c.private_key;
        identity.public_key = identity.set ? PublicFromPrivate(*c.private_key) : Key{};
        cookie_checker.Init(identity.public_key);
        key_changed = true;
      }
      have_identity = identity.set;
      own_public = identity.public_key;
    }
    if (key_changed) {
      // New static keys: every session and handshake of the old ones ends,
      // and a peer that is now ourselves goes.
      Identity id = CurrentIdentity();
      if (auto self = peers.find(own_public); have_identity && self != peers.end()) {
        RemovePeerLocked(std::shared_ptr<Peer>(self->second));
      }
      for (const auto& [key, p] : peers) {
        std::lock_guard plock(p->mu);
        p->ResetSessions();
        // The map key is the peer's public key. Without an identity, or when DH fails, the stored
        // result is zeroed so nothing from the old private key remains.
        if (!id.set || !DH(p->handshake.precomputed_static_static, id.private_key, key)) {
          p->handshake.precomputed_static_static.fill(0);
        }
      }
    }
    // The same port again does not disturb the bind. While the device is down the port is only
    // stored.
    if (c.listen_port && *c.listen_port != listen_port) {
      listen_port = *c.listen_port;
      rebind = up;
    }
    if (c.fwmark) {
      fwmark = *c.fwmark;
      if (up) {
        if (auto err = bind->SetMark(fwmark)) Errorf("failed to set the firewall mark: {}", err);
      }
    }
    // Must run before the peer loop, since the sections in the same text describe the peers that
    // replace the old ones.
    if (c.replace_peers) {
      while (!peers.empty()) RemovePeerLocked(peers.begin()->second);
    }
    for (PeerChange& pc : c.peers) {
      if (have_identity && pc.public_key == own_public) continue;
      auto it = peers.find(pc.public_key);
      // remove wins over everything else in its section, and removing an unknown peer is no error.
      if (pc.remove) {
        if (it != peers.end()) RemovePeerLocked(it->second);
        continue;
      }
      std::shared_ptr<Peer> peer;
      if (it != peers.end()) {
        peer = it->second;
      } else {
        if (pc.update_only) continue;
        // The growing order number is what IpcGet sorts by; a peer removed and added again
        // therefore moves to the end.
        peer = std::make_shared<Peer>(this, pc.public_key, next_peer_order++);
        if (have_identity) {
          Identity id = CurrentIdentity();
          if (!DH(peer->handshake.precomputed_static_static, id.private_key, pc.public_key)) {
            peer->handshake.precomputed_static_static.fill(0);
          }
        }
        peers.emplace(pc.public_key, peer);
      }
      // Old prefixes go first, or the new ones inserted below would be removed with them.
      if (pc.replace_allowed_ips) allowed_ips.RemovePeer(peer.get());
      for (const auto& pre : pc.allowed_ips) allowed_ips.Insert(pre, peer.get());
      std::lock_guard plock(peer->mu);
      if (pc.preshared_key) peer->handshake.preshared_key = *pc.preshared_key;
      if (pc.endpoint) peer->endpoint = pc.endpoint;
      if (pc.keepalive) {
        // Only a change from off to on, on a device that is up, triggers a keepalive at once.
        // Going from 25 to 10 just stores the new interval, and 0 drops the timer.
        bool was_off = peer->persistent_keepalive == 0;
        peer->persistent_keepalive = *pc.keepalive;
        if (*pc.keepalive == 0) peer->persistent_keepalive_timer.reset();
        if (was_off && *pc.keepalive > 0 && up) keepalive.push_back(peer);
      }
    }
  }
  if (rebind) {
    is_up = false;
    StopReceivers();
    auto opened = bind->Open(listen_port);
    // The new settings stay in place but the device is left down, and the keepalives collected
    // above are not sent.
    if (!opened) {
      up = false;
      return base::Wrap(opened.error(), "wg: reopen the bind");
    }
    {
      std::unique_lock lock(mu);
      // Port 0 lets the bind choose, so the port it reports is the one to keep and to show in
      // IpcGet.
      listen_port = opened->port;
    }
    is_up = true;
    StartReceivers(std::move(opened->receivers));
  }
  for (const auto& p : keepalive) SendKeepalive(*p);
  return {};
}

// Writes device settings first, then each peer in order of creation. The result holds the private
// and preshared keys in hex, so the caller has to wipe it.
base::Result<std::string> DeviceCore::IpcGet() {
  std::lock_guard ipc(ipc_mu);
  std::string out;
  out.reserve(4096);
  // fmt::format makes a temporary string that is freed unwiped, so keys must go through key_line
  // instead.
  auto line = [&out](std::string_view key, const auto& value) {
    Append(out, fmt::format("{}={}\n", key, value));
  };
  auto key_line = [&out](std::string_view key, const Key& value) {
    Append(out, key);
    Append(out, "=");
    AppendHex(out, value);
    Append(out, "\n");
  };
  std::shared_lock lock(mu);
  {
    Identity id = CurrentIdentity();
    if (id.set) key_line("private_key", id.private_key);
  }
  if (listen_port != 0) line("listen_port", listen_port);
  if (fwmark != 0) line("fwmark", fwmark);
  std::vector<Peer*> ordered;
  for (const auto& [key, p] : peers) ordered.push_back(p.get());
  std::sort(ordered.begin(), ordered.end(),
            [](const Peer* a, const Peer* b) { return a->order < b->order; });
  for (Peer* p : ordered) {
    std::lock_guard plock(p->mu);
    key_line("public_key", p->public_key);
    // Written for every peer; one without a preshared key shows 64 zeros.
    key_line("preshared_key", p->handshake.preshared_key);
    line("protocol_version", 1);
    if (p->endpoint) line("endpoint", p->endpoint->DstToString());
    int64_t sec = 0, nsec = 0;
    if (!p->last_handshake.IsZero()) {
      sec = p->last_handshake.Unix();
      nsec = p->last_handshake.Nanosecond();
    }
    line("last_handshake_time_sec", sec);
    line("last_handshake_time_nsec", nsec);
    line("tx_bytes", p->tx_bytes.load());
    line("rx_bytes", p->rx_bytes.load());
    line("persistent_keepalive_interval", p->persistent_keepalive);
    for (const auto& pre : allowed_ips.EntriesFor(p)) line("allowed_ip", pre.String());
  }
  // Moves the buffer into the result, so no second copy of the keys is left behind here.
  return out;
}

}  // namespace zarkel::wg

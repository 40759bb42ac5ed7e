/*
 * Writes the key=value lines that set a WireGuard device's peers, and reads the device's status
 * text back into a map. A peer list goes out whole the first time; later the old and new lists are
 * indexed by key and only removals and changed peers are written, so an unchanged list gives an
 * empty text. Reading gathers the lines after a public_key line into one entry until the next such
 * line. Nothing is kept between calls: the caller supplies the previous list.
 */
#include "internal/engine/config_text.h"

#include <charconv>
#include <map>

#include "internal/base/net.h"

namespace zarkel::engine {

namespace {

void AppendPeer(std::string& out, const Peer& p) {
  out += fmt::format("public_key={}\n", p.PublicKey.Hex());
  out += fmt::format("endpoint=node:{}\n", p.NodeID);
  out += fmt::format("persistent_keepalive_interval={}\n", KeepaliveSeconds(p.Keepalive));
  // Makes the prefixes below the peer's full list; otherwise they would only be added and dropped
  // ones would stay.
  out += "replace_allowed_ips=true\n";
  for (const auto& pre : p.AllowedIPs) out += fmt::format("allowed_ip={}\n", pre.String());
}

// Two peers need no rewrite when the device would end up the same.
bool SameConfig(const Peer& a, const Peer& b) {
  // Compared as the seconds written, not as durations: 1 s and 1500 ms both write 1.
  return a.NodeID == b.NodeID && KeepaliveSeconds(a.Keepalive) == KeepaliveSeconds(b.Keepalive) &&
         a.AllowedIPs == b.AllowedIPs;
}

// The peers by key, zero keys dropped, the later of two equal keys kept.
std::map<keys::PublicKey, const Peer*, KeyLess> ByKey(const std::vector<Peer>& peers) {
  // The map points into the caller's vector, which must outlive it and stay unchanged meanwhile.
  std::map<keys::PublicKey, const Peer*, KeyLess> m;
  for (const auto& p : peers)
    if (!p.PublicKey.IsZero()) m[p.PublicKey] = &p;
  return m;
}

// The whole text must be the number: for 1x the parse stops before the x, so the fallback is
// returned, as it is for an empty or overflowing value.
template <class T>
T ParseNumber(std::string_view s, T fallback) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

}  // namespace

int64_t KeepaliveSeconds(base::Duration d) {
  // Decided before the fraction is dropped, so 999 ms counts as set and gives 0, while 0 itself
  // gives the default.
  if (d <= base::Duration::zero()) d = kDefaultKeepalive;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string PeersText(const std::optional<std::vector<Peer>>& prev, const std::vector<Peer>& next) {
  std::string out;
  if (!prev) {
    out = "replace_peers=true\n";
    for (const auto& p : next)
      if (!p.PublicKey.IsZero()) AppendPeer(out, p);
    return out;
  }
  auto old_peers = ByKey(*prev);
  auto new_peers = ByKey(next);
  for (const auto& [key, p] : old_peers)
    if (!new_peers.contains(key)) out += fmt::format("public_key={}\nremove=true\n", key.Hex());
  // List order, each key once (its last entry), as the full text would end up.
  for (const auto& p : next) {
    if (p.PublicKey.IsZero()) continue;
    auto it = new_peers.find(p.PublicKey);
    // The map holds the address of a key's last entry. If a key is listed with node 1 and later
    // with node 5, the first is skipped here and only node 5 is written.
    if (it == new_peers.end() || it->second != &p) continue;
    auto old = old_peers.find(p.PublicKey);
    if (old != old_peers.end() && SameConfig(*old->second, p)) continue;
    AppendPeer(out, p);
  }
  return out;
}

std::string UplinkText(const keys::PublicKey& server, std::string_view psk, const base::Addr& addr,
                       uint16_t port, base::Duration keepalive,
                       const std::vector<base::Prefix>& allowed) {
  // The text holds the preshared key: it is written in place into a buffer
  // large enough from the start, so no partial copy goes back to the heap
  // unwiped. A line of allowed IPs is below 64 bytes, the rest below 512.
  std::string out;
  out.reserve(512 + psk.size() + 64 * allowed.size());
  auto to = std::back_inserter(out);
  out += "replace_peers=true\n";
  fmt::format_to(to, "public_key={}\n", server.Hex());
  if (!psk.empty()) out.append("preshared_key=").append(psk).append("\n");
  fmt::format_to(to, "endpoint={}\n", base::JoinHostPort(addr.String(), port));
  fmt::format_to(to, "persistent_keepalive_interval={}\n", KeepaliveSeconds(keepalive));
  out += "replace_allowed_ips=true\n";
  for (const auto& pre : allowed) fmt::format_to(to, "allowed_ip={}\n", pre.String());
  return out;
}

StatusMap ParseStatus(std::string_view text) {
  StatusMap out;
  std::optional<PeerStatus> cur;
  auto flush = [&] {
    // Stores the entry whole, so a repeated key replaces the earlier one and their fields are not
    // merged.
    if (cur) out[cur->PublicKey] = *cur;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      flush();
      cur.emplace();
      // A bad key leaves the default one in place, so the lines that follow are not credited to
      // the peer before it.
      if (auto k = decodeHex(value)) cur->PublicKey = *k;
      continue;
    }
    if (!cur) continue;  // the device's own settings
    if (key == "endpoint") {
      cur->Endpoint = std::string(value);
    } else if (key == "rx_bytes") {
      cur->RxBytes = ParseNumber<uint64_t>(value, 0);
    } else if (key == "tx_bytes") {
      cur->TxBytes = ParseNumber<uint64_t>(value, 0);
    } else if (key == "last_handshake_time_sec") {
      int64_t sec = ParseNumber<int64_t>(value, 0);
      // Zero or an unreadable number leaves the time unset instead of placing it in 1970.
      if (sec > 0) cur->LastHandshake = base::Time::Unix(sec);
    }
  }
  // No public_key line follows the last peer, so it is stored here.
  flush();
  return out;
}

base::Result<keys::PublicKey> decodeHex(std::string_view text) {
  // With the length fixed first, each two-character slice below stays inside the text.
  if (text.size() != 64) return std::unexpected(base::NewError("bad hex key length"));
  keys::KeyBytes b{};
  for (size_t i = 0; i < b.size(); i++) {
    std::string_view pair = text.substr(2 * i, 2);
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, b[i], 16);
    // The end check catches 1g, where the first digit parses alone; ec catches g1.
    if (ec != std::errc() || end != pair.data() + 2)
      return std::unexpected(base::Errorf("parse hex \"{}\": invalid syntax", pair));
  }
  return keys::PublicKey(b);
}

}  // namespace zarkel::engine

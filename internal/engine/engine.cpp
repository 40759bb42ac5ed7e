/*
 * Runs a WireGuard device behind an Engine and opens the tunnel interfaces it can work on. Peer
 * changes go through SetPeers, which sends only the difference from the last list it applied, or
 * through SetUplink, which replaces all peers and makes the next SetPeers start from the full
 * text. One mutex guards that remembered list and keeps the two from interleaving. Texts that
 * carry private or preshared keys are wiped once used.
 */
#include "internal/engine/engine.h"

#include <sodium.h>

#include "internal/engine/config_text.h"
#include "internal/netstack/netstack.h"
#include "internal/tun/linux.h"

namespace zarkel::engine {
namespace {

// Clears a text that held keys before its memory goes back to the heap.
void Wipe(std::string& s) { sodium_memzero(s.data(), s.capacity()); }

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::New(const keys::PrivateKey& key,
                                                  std::shared_ptr<wg::Bind> bind,
                                                  std::shared_ptr<tun::Device> tun, bool verbose) {
  // Checked before the device is built, so a refusal has nothing to close.
  if (key.IsZero()) return std::unexpected(base::NewError("engine: private key required"));
  auto dev =
      std::make_unique<wg::Device>(std::move(tun), std::move(bind), wg::NewLogger(verbose, "wg: "));
  std::string hex = key.Hex();
  std::string text;
  // Room for the 13 characters around the key, so the appends do not reallocate and leave an
  // unwiped copy behind.
  text.reserve(hex.size() + 32);
  text.append("private_key=").append(hex).append("\n");
  auto err = dev->IpcSet(text);
  // Both copies are wiped before the error is looked at, so the failure path clears them too.
  Wipe(hex);
  Wipe(text);
  if (err) {
    dev->Close();
    return std::unexpected(base::Wrap(err, "engine: set private key"));
  }
  return std::unique_ptr<Engine>(new Engine(std::move(dev)));
}

// An Engine already closed by hand closes its device again here.
Engine::~Engine() { Close(); }

base::Error Engine::Up() { return dev_->Up(); }

base::Context Engine::Done() const { return dev_->Done(); }

void Engine::Close() { dev_->Close(); }

base::Error Engine::SetPeers(const std::vector<Peer>& peers) {
  std::lock_guard lock(peers_mu_);
  std::string text = PeersText(applied_, peers);
  // Nothing changed for the device, so it is left alone; applied_ already describes an equal set.
  if (text.empty()) return {};
  if (auto err = dev_->IpcSet(text)) return base::Wrap(err, "engine: set peers");
  // Recorded only after success: a failed call leaves the next difference measured from the last
  // accepted list.
  applied_ = peers;
  return {};
}

base::Error Engine::SetUplink(const keys::PublicKey& server, std::string_view psk,
                              const base::Addr& addr, uint16_t port, base::Duration keepalive,
                              const std::vector<base::Prefix>& allowed) {
  // The same lock as in SetPeers. The list is forgotten before the device is touched, so the next
  // SetPeers writes everything even if this call fails.
  std::lock_guard lock(peers_mu_);
  // The peer set is no longer one SetPeers made: its next call starts over.
  applied_.reset();
  std::string text = UplinkText(server, psk, addr, port, keepalive, allowed);
  auto err = dev_->IpcSet(text);
  Wipe(text);  // it holds the preshared key
  if (err) return base::Wrap(err, "engine: set uplink");
  return {};
}

base::Result<StatusMap> Engine::Status() {
  auto text = dev_->IpcGet();
  if (!text) return std::unexpected(text.error());
  // The entries own their strings, so wiping the text next does not affect them.
  StatusMap status = ParseStatus(*text);
  Wipe(*text);  // it holds the private and preshared keys
  return status;
}

base::Result<SystemTUN> NewSystemTUN(std::string_view name, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  auto dev = tun::OpenLinux(name, mtu);
  if (!dev) return std::unexpected(dev.error());
  SystemTUN out;
  auto got = (*dev)->Name();
  // The name reported by the device wins over the requested one, which serves only if the query
  // fails.
  out.name = got ? *got : std::string(name);
  out.device = std::move(*dev);
  return out;
}

base::Result<NetstackTUN> NewNetstackTUN(const base::Addr& addr, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  netstack::Options opts;
  opts.addresses = {addr};
  opts.mtu = mtu;
  auto stack = netstack::Stack::New(std::move(opts));
  if (!stack) return std::unexpected(stack.error());
  // The device is made from the stack while it is still held here; if that fails, the stack is
  // closed before returning, and on success both go to the caller together.
  auto dev = netstack::NewTUN(*stack, mtu);
  if (!dev) {
    (*stack)->Close();
    return std::unexpected(dev.error());
  }
  return NetstackTUN{std::move(*dev), std::move(*stack)};
}

}  // namespace zarkel::engine

/*
 * Starts either kind of peer in a given namespace and wraps it in a Side that reports its state
 * and shuts it down when destroyed. The wireguard-go path launches the program, waits for its
 * control socket and then configures it through a temporary file. The other path builds a Device
 * in this process and gives it key=value text before bringing it up. Both read state back as text,
 * split into lines and fields. Neither assigns an address to the interface, which is left to the
 * caller.
 */
#include "internal/wg/interop_peers.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/tun/linux.h"
#include "internal/wg/bind_std.h"
#include "internal/wg/device.h"

namespace zarkel::wg::interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr auto kStartTimeout = 10s;
std::atomic<int> next_if{0};

// Empty pieces are kept: "a\n" split at the newline gives "a" and "", and an empty input gives one
// empty piece. For the last piece end is npos, and substr cuts the oversized count at the end of
// the text.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The wg file takes keys in base64 while Config holds the preshared key in hex. Each pair of
// digits becomes a byte ("0a" gives 10), and PublicKey serves only for its text form. The input
// must have all 64 digits.
std::string Base64OfHex(const std::string& hex) {
  keys::KeyBytes b{};
  for (size_t i = 0; i < 32; i++)
    b[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return keys::PublicKey(b).String();
}

// Waits until `path` (in kSocketDir) exists, watching the folder so no time
// is spent sleeping.
base::Error WaitForSocket(const std::string& name, testing::BackgroundProcess* proc) {
  base::UniqueFD in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in) return base::Errno("inotify_init1", "", errno);
  // The watch is set before the first look at the path, so a socket created between that look and
  // the poll still leaves an event that ends the poll.
  if (::inotify_add_watch(in.Get(), kSocketDir, IN_CREATE | IN_MOVED_TO) < 0) {
    return base::Errno("inotify_add_watch", kSocketDir, errno);
  }
  const std::string path = std::string(kSocketDir) + "/" + name + ".sock";
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (std::filesystem::exists(path)) return {};
    if (!proc->Running()) {
      return base::Errorf("wireguard-go exited: {}", proc->Stop().out);
    }
    // Rounded up, so that a remaining 0.4 ms counts as 1 ms and not as an expired deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Errorf("no control socket {} after 10s", path);
    // Wake at least every 100 ms to notice a program that died.
    pollfd p{in.Get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    char buf[4096];
    // Drains the queued events, which would otherwise make the next poll return at once. Their
    // content is not needed, as the path is checked again, and the non-blocking read fails once
    // none is left.
    while (::read(in.Get(), buf, sizeof buf) > 0) {
    }
  }
}

class WireguardGo final : public Side {
 public:
  WireguardGo(testing::Netns& ns, std::string name, testing::BackgroundProcess* proc)
      : ns_(ns), name_(std::move(name)), proc_(proc) {}
  ~WireguardGo() override { (void)proc_->Stop(); }

  const std::string& ifname() const override { return name_; }

  base::Result<PeerState> State() override {
    auto res = ns_.Run({"wg", "show", name_, "dump"});
    if (!res.ok()) return std::unexpected(base::Errorf("wg show: {}: {}", res.error, res.err));
    auto lines = SplitOn(res.out, '\n');
    // The first line describes the interface, the second its peer. Without a peer, the final
    // newline still yields an empty second piece, which the field count below rejects.
    if (lines.size() < 2) return std::unexpected(base::Errorf("wg show: no peer in {}", res.out));
    // public-key preshared-key endpoint allowed-ips latest-handshake rx tx keepalive
    auto f = SplitOn(lines[1], '\t');
    if (f.size() < 8) return std::unexpected(base::Errorf("wg show: bad line {}", lines[1]));
    PeerState s;
    if (f[2] != "(none)") s.endpoint = f[2];
    s.last_handshake_sec = std::stoll(f[4]);
    s.rx_bytes = std::stoull(f[5]);
    s.tx_bytes = std::stoull(f[6]);
    return s;
  }

 private:
  // Held by reference, so the namespace must outlive this object: State runs wg in it.
  testing::Netns& ns_;
  std::string name_;
  testing::BackgroundProcess* proc_;
};

class Ours final : public Side {
 public:
  Ours(std::unique_ptr<Device> dev, std::string name)
      : dev_(std::move(dev)), name_(std::move(name)) {}
  ~Ours() override { dev_->Close(); }

  const std::string& ifname() const override { return name_; }

  base::Result<PeerState> State() override {
    auto text = dev_->IpcGet();
    if (!text) return std::unexpected(text.error());
    PeerState s;
    for (const auto& line : SplitOn(*text, '\n')) {
      // Only the first '=' separates key from value. Lines without one, such as the empty piece
      // after a final newline, are skipped, and keys that do not appear leave the defaults in
      // PeerState.
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "endpoint") s.endpoint = value;
      if (key == "last_handshake_time_sec") s.last_handshake_sec = std::stoll(value);
      if (key == "rx_bytes") s.rx_bytes = std::stoull(value);
      if (key == "tx_bytes") s.tx_bytes = std::stoull(value);
    }
    return s;
  }

 private:
  std::unique_ptr<Device> dev_;
  std::string name_;
};

}  // namespace

base::Result<std::unique_ptr<Side>> StartWireguardGo(testing::Netns& ns, const Config& cfg) {
  if (auto err = base::MkdirAll(kSocketDir, 0755)) return std::unexpected(err);
  // Linux allows 15 characters in an interface name. The remainder keeps the pid to six digits, so
  // pid 1234567 gives "zg234567-0" and leaves room for the counter to grow.
  std::string name = fmt::format("zg{}-{}", ::getpid() % 1000000, next_if.fetch_add(1));
  auto proc = ns.Start({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", name});
  if (!proc) return std::unexpected(proc.error());
  // Made before the wait, so that every error return from here on stops the program through the
  // destructor.
  auto side = std::make_unique<WireguardGo>(ns, name, *proc);
  if (auto err = WaitForSocket(name, *proc)) return std::unexpected(err);

  // [Peer] comes last, so the optional lines appended below fall into that section.
  std::string conf = fmt::format(
      "[Interface]\nPrivateKey = {}\nListenPort = {}\n\n[Peer]\n"
      "PublicKey = {}\nAllowedIPs = {}\n",
      cfg.key.String(), cfg.listen_port, cfg.peer.key.String(), cfg.peer.allowed_ip);
  if (!cfg.peer.preshared_key.empty()) {
    conf += "PresharedKey = " + Base64OfHex(cfg.peer.preshared_key) + "\n";
  }
  if (!cfg.peer.endpoint.empty()) conf += "Endpoint = " + cfg.peer.endpoint + "\n";
  if (cfg.peer.persistent_keepalive) {
    conf += fmt::format("PersistentKeepalive = {}\n", cfg.peer.persistent_keepalive);
  }
  char path[] = "/tmp/zk-wgconf-XXXXXX";
  base::UniqueFD fd(::mkstemp(path));
  if (!fd) return std::unexpected(base::Errno("mkstemp", path, errno));
  int werr = base::WriteAll(fd.Get(), conf);
  fd.Reset();
  // setconf runs only if the whole file was written. The error is kept until the file, which holds
  // the private key, has been removed on either outcome.
  base::Error err =
      werr ? base::Errno("write", path, werr) : ns.MustRun({"wg", "setconf", name, path});
  (void)base::RemoveFile(path);
  if (err) return std::unexpected(err);
  return side;
}

base::Result<std::unique_ptr<Side>> StartOurs(testing::Netns& ns, const Config& cfg) {
  std::string text =
      fmt::format("private_key={}\nlisten_port={}\npublic_key={}\nallowed_ip={}\n", cfg.key.Hex(),
                  cfg.listen_port, cfg.peer.key.Hex(), cfg.peer.allowed_ip);
  if (!cfg.peer.preshared_key.empty()) text += "preshared_key=" + cfg.peer.preshared_key + "\n";
  if (!cfg.peer.endpoint.empty()) text += "endpoint=" + cfg.peer.endpoint + "\n";
  if (cfg.peer.persistent_keepalive) {
    text += fmt::format("persistent_keepalive_interval={}\n", cfg.peer.persistent_keepalive);
  }
  // Enter returns only its own error, so the callback leaves its result here; each of its ways out
  // replaces this placeholder.
  base::Result<std::unique_ptr<Side>> side = std::unexpected(base::NewError("not run"));
  // The TUN and the bind's sockets must be made inside the namespace; Up
  // opens the bind, so it runs there too.
  if (auto err = ns.Enter([&] {
        auto tun = tun::OpenLinux("utun", 1420);
        if (!tun) {
          side = std::unexpected(tun.error());
          return;
        }
        std::string name = (*tun)->Name().value_or("");
        auto dev = std::make_unique<Device>(std::move(*tun), std::make_shared<StdBind>(),
                                            NewLogger(false, "(" + name + ") "));
        // Configured before Up, so the listen port and the peer are set by the time the bind
        // opens.
        if (auto err = dev->IpcSet(text)) {
          side = std::unexpected(err);
          return;
        }
        if (auto err = dev->Up()) {
          side = std::unexpected(err);
          return;
        }
        side = std::make_unique<Ours>(std::move(dev), name);
      })) {
    return std::unexpected(err);
  }
  return side;
}

}  // namespace zarkel::wg::interop

// The flags that fill a daemon Config, and the userspace hooks.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/zarkel/cli.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/engine/engine.h"
#include "internal/netstack/netstack.h"

namespace zarkel::cli {

// A global rather than a field of Config. commonFlags binds it to --userspace, and registering the
// flag sets it back to false before parsing.
bool userspace = false;

namespace {

// Settings of the deployment. The environment may replace them so that a
// test or the demo never reaches a public service.
constexpr std::string_view kExampleServerURL = "https://vrin.veldor.example";
constexpr std::string_view kIPEchoURL = "https://ip.veldor.example/";

// A variable that is set but empty gives an empty URL, not the default; only an unset one falls
// back to the constant.
std::string ipEchoURL() {
  if (const char* v = std::getenv("ZARKEL_IP_ECHO")) return v;
  return std::string(kIPEchoURL);
}

// Comma-separated host:port texts; unset leaves the bind's defaults, an
// empty value means no STUN at all.
std::optional<std::vector<std::string>> stunServers() {
  const char* v = std::getenv("ZARKEL_STUN_SERVERS");
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> list;
  std::string_view rest = v;
  // Blank items are dropped and the others trimmed: "a:1, ,b:2" gives "a:1" and "b:2". An empty
  // value skips the loop and returns an empty list, which differs from nullopt.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) list.emplace_back(item);
    // Must come before remove_prefix. After the last item comma is npos, and npos + 1 wraps to 0,
    // which would remove nothing and repeat the item forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

// Unset: the updater's own configuration; empty: no definition updates.
std::optional<std::string> avMirror() {
  if (const char* v = std::getenv("ZARKEL_AV_MIRROR")) return std::string(base::TrimSpace(v));
  return std::nullopt;
}

}  // namespace

std::string installedServerURL() {
  const char* v = std::getenv("ZARKEL_SERVER");
  return v ? v : "";
}

void localAPIFlag(FlagSet& fs, std::string* addr) {
  fs.String(addr, "local-api", std::string(client::kDefaultLocalAPI), "local API address");
}

// Lets flags and words mix. FlagSet::Parse stops at the first word, so the loop collects words up
// to the next flag and then parses again: "unattended tv --local-api ADDR on" gives the words
// "unattended", "tv" and "on". The words are copies and do not depend on args.
base::Result<std::vector<std::string>> parseArgs(FlagSet& fs, Args args) {
  // A lone "-" is too short to be a flag and counts as a word. Without the length test Parse would
  // hand it back each time and the loop would not end.
  auto flagLike = [](const std::string& w) { return w.size() >= 2 && w[0] == '-'; };
  std::vector<std::string> words;
  for (;;) {
    auto rest = fs.Parse(args);
    if (!rest) return std::unexpected(rest.error());
    size_t used = args.size() - rest->size();
    // When the last argument that Parse consumed is "--", all that follow are words, even those
    // that begin with a dash: after "--verbose -- -x" the only word is "-x".
    bool dashes = used > 0 && args[used - 1] == "--";
    args = args.subspan(used);
    if (dashes) {
      words.insert(words.end(), args.begin(), args.end());
      return words;
    }
    while (!args.empty() && !flagLike(args.front())) {
      words.push_back(args.front());
      args = args.subspan(1);
    }
    if (args.empty()) return words;
  }
}

// words[max] is the first word too many, and the test above its use proves that it exists. The
// message and usage are printed here, and the returned FlagExit carries exit code 2.
base::Error refuseExtra(const FlagSet& fs, const std::vector<std::string>& words, size_t max,
                        std::string_view usage) {
  if (words.size() <= max) return {};
  errOut(fmt::format("unexpected argument {}\nusage: {}\n{}", base::Quote(words[max]), usage,
                     fs.Usage()));
  return base::Make(FlagExit{2});
}

base::Error parseFlags(FlagSet& fs, Args args, std::string_view usage) {
  auto words = parseArgs(fs, args);
  if (!words) return words.error();
  return refuseExtra(fs, *words, 0, usage);
}

// The flags keep pointers into cfg, so cfg has to stay in place until parsing is done.
void commonFlags(FlagSet& fs, client::Config& cfg) {
  fs.String(&cfg.StateDir, "state-dir", client::DefaultStateDir(),
            "where state.json and the log live");
  fs.Bool(&cfg.Verbose, "verbose", false, "verbose WireGuard logging");
  fs.String(&cfg.TUNName, "tun", "", "TUN adapter name (default per OS)");
  fs.Int(&cfg.MTU, "mtu", 0, "interface MTU (default 1280)");
  localAPIFlag(fs, &cfg.LocalAPI);
  fs.Bool(&userspace, "userspace", false,
          "use a userspace network stack instead of a TUN adapter (no admin needed; only this "
          "daemon's own status/tests see the network)");
  // These fields have no flag. They are filled at registration from the environment and constants,
  // so parsing does not change them.
  cfg.DefaultServerURL = installedServerURL();
  cfg.IPEcho = ipEchoURL();
  cfg.UpdateURL = "auto";
  cfg.STUNServers = stunServers();
  cfg.AVMirror = avMirror();
}

void loginFlags(FlagSet& fs, client::Config& cfg) {
  fs.String(&cfg.ServerURL, "server", "",
            "control server URL, e.g. " + std::string(kExampleServerURL));
  fs.String(&cfg.Email, "email", "",
            "account email (prompts for the password if --password is not given)");
  fs.String(&cfg.Password, "password", "", "account password");
  fs.String(&cfg.DeviceName, "name", "", "device name shown to other devices (default: hostname)");
}

// The hooks share one Holder. TUNFactory puts the current network stack into it, and the listen
// and dial hooks look it up at each call. They therefore follow a replaced stack, and report
// "network not up" while there is none.
void applyUserspace(client::Config& cfg) {
  struct Holder {
    std::mutex mu;
    std::shared_ptr<netstack::Stack> net;
    // Hands out a copy of the shared pointer, so the stack stays alive for the caller after the
    // lock is released, even if TUNFactory replaces it meanwhile. Listening and dialling thus run
    // without holding the lock.
    std::shared_ptr<netstack::Stack> get() {
      std::lock_guard lock(mu);
      return net;
    }
  };
  auto holder = std::make_shared<Holder>();
  cfg.SkipNetcfg = true;
  cfg.TUNFactory = [holder](std::string_view prefix, int mtu) -> base::Result<engine::SystemTUN> {
    auto p = base::ParsePrefix(prefix);
    if (!p) return std::unexpected(p.error());
    auto tun = engine::NewNetstackTUN(p->Address(), mtu);
    std::lock_guard lock(holder->mu);
    if (!tun) {
      // Drops the previous stack when a new one cannot be made, so that later calls fail clearly
      // instead of using the old network. A prefix that does not parse returns earlier and leaves
      // the stack as it was.
      holder->net.reset();
      return std::unexpected(tun.error());
    }
    holder->net = tun->net;
    return engine::SystemTUN{tun->device, "userspace"};
  };
  cfg.VrinListen =
      [holder](std::string_view address) -> base::Result<std::unique_ptr<base::Listener>> {
    auto net = holder->get();
    if (!net) return std::unexpected(base::NewError("network not up"));
    return net->ListenTCP(address);
  };
  // Makes a dial hook for one kind of source port. The inner function holds its own reference to
  // the Holder, which therefore outlives applyUserspace.
  auto dial = [holder](netstack::SourcePort from) {
    return [holder, from](const base::Context& ctx,
                          std::string_view address) -> base::Result<base::UniqueFD> {
      auto net = holder->get();
      if (!net) return std::unexpected(base::NewError("network not up"));
      return net->DialTCP(ctx, address, from);
    };
  };
  cfg.VrinDial = dial(netstack::SourcePort::kAny);
  cfg.VrinServiceDial = dial(netstack::SourcePort::kPrivileged);
}

}  // namespace zarkel::cli

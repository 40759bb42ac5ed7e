// Autostart at sign-in and starting programs, per platform: the macOS
// launch agent with `launchctl` and `open`, the XDG autostart entry with
// xdg-open here.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "cmd/zarkel-tray/system.h"
#include "internal/base/files.h"

namespace zarkel::tray {
namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// What both systems share: starting the app window, else the page in the
// browser through the platform's opener.
class SessionSystem : public System {
 public:
  SessionSystem(SystemOptions options, std::string opener)
      : opt_(std::move(options)), opener_(std::move(opener)) {}

  void OpenApp(const std::string& local_api) override {
    for (const auto& candidate : appCandidates(opt_.own_path)) {
      if (exists(candidate) && startReaped({candidate, "--local-api", local_api})) return;
    }
    OpenURL("http://" + local_api + "/");
  }

  void OpenURL(const std::string& url) override { (void)startReaped({opener_, url}); }

  std::string Hostname() override { return hostname(); }

 protected:
  base::Error needPath() const {
    if (opt_.own_path.empty()) return base::NewError("cannot find executable path");
    return {};
  }

  SystemOptions opt_;
  std::string opener_;
};

// The launch agent: the property list's existence is autostart being on.
class LaunchdSystem : public SessionSystem {
 public:
  explicit LaunchdSystem(SystemOptions options) : SessionSystem(std::move(options), "open") {}

  bool AutostartEnabled() override { return exists(plist()); }

  base::Error SetAutostart(bool on) override {
    if (on) {
      if (auto err = needPath()) return err;
      std::string dir = base::JoinPath(opt_.home, "Library/LaunchAgents");
      if (auto err = base::MkdirAll(dir, 0755)) return err;
      return base::WriteFileAtomic(plist(), agentPlist(kLabel, opt_.own_path), 0644);
    }
    // The file goes first: bootout ends this very program when launchd
    // started it, and autostart must be off by then.
    std::string path = plist();
    if (auto err = base::RemoveFile(path)) return err;
    base::Command cmd;
    cmd.argv = {"launchctl", "bootout", "gui/" + std::to_string(opt_.uid), path};
    auto ctx = base::Context::Background();
    (void)runner().Run(ctx, cmd);  // the agent may not be loaded
    return {};
  }

 private:
  std::string plist() const {
    return base::JoinPath(opt_.home, "Library/LaunchAgents/" + std::string(kLabel) + ".plist");
  }
  base::Runner& runner() { return opt_.runner ? *opt_.runner : base::SystemRunner(); }
};

// The XDG autostart entry. A system-wide entry of the same name is switched
// off by a user entry marked hidden.
class XDGSystem : public SessionSystem {
 public:
  explicit XDGSystem(SystemOptions options) : SessionSystem(std::move(options), "xdg-open") {}

  bool AutostartEnabled() override {
    if (auto text = base::ReadFile(entry())) return text->find("\nHidden=true\n") == std::string::npos;
    return exists(systemEntry());
  }

  base::Error SetAutostart(bool on) override {
    if (on && needPath()) return needPath();
    if (!on && !exists(systemEntry())) return base::RemoveFile(entry());
    if (auto err = base::MkdirAll(base::JoinPath(opt_.home, ".config/autostart"), 0755)) {
      return err;
    }
    return base::WriteFileAtomic(entry(), desktopEntry(opt_.own_path, !on), 0644);
  }

 private:
  std::string name() const { return std::string(kLabel) + ".desktop"; }
  std::string entry() const {
    return base::JoinPath(opt_.home, ".config/autostart/" + name());
  }
  std::string systemEntry() const { return base::JoinPath(opt_.system_autostart, name()); }
};

}  // namespace

std::unique_ptr<System> NewLaunchdSystem(SystemOptions options) {
  return std::make_unique<LaunchdSystem>(std::move(options));
}

std::unique_ptr<System> NewXDGSystem(SystemOptions options) {
  return std::make_unique<XDGSystem>(std::move(options));
}

}  // namespace zarkel::tray

// The systemd backend (the Linux layer): a unit file driven with systemctl.
#include <sys/stat.h>

#include "cmd/zarkel/service.h"
#include "internal/base/files.h"

namespace zarkel::cli {

namespace {

// One ExecStart word: double-quoted with C escapes; "%" and "$" doubled so
// that systemd neither expands specifiers nor variables in it.
std::string unitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string unitText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Systemd final : public ServiceManager {
 public:
  Systemd(ServiceDefinition def, ServiceSettings s) : def_(std::move(def)), s_(std::move(s)) {
    if (s_.folder.empty()) s_.folder = "/etc/systemd/system";
    if (s_.executable.empty()) s_.executable = selfExecutable();
    if (s_.runner == nullptr) s_.runner = &base::SystemRunner();
  }

  std::string Path() const override { return base::JoinPath(s_.folder, unit()); }
  const ServiceDefinition& Definition() const override { return def_; }

  base::Error Install() override {
    std::string path = Path();
    if (exists(path)) return base::Errorf("Init already exists: {}", path);
    if (auto err = base::WriteFileAtomic(path, systemdUnit(def_, s_.executable), 0644)) return err;
    if (auto err = systemctl({"daemon-reload"})) return err;
    return systemctl({"enable", unit()});
  }

  base::Error Uninstall() override {
    (void)systemctl({"stop", unit()});
    (void)systemctl({"disable", unit()});
    if (auto err = base::RemoveFile(Path())) return err;
    return systemctl({"daemon-reload"});
  }

  base::Error Start() override { return systemctl({"start", unit()}); }
  base::Error Stop() override { return systemctl({"stop", unit()}); }

  base::Result<ServiceState> Status() override {
    base::Command cmd{.argv = {"systemctl", "status", unit()}, .combine_output = true};
    base::ProcessResult r = s_.runner->Run(base::Context::Background(), cmd);
    if (r.exit_code == -1 && r.signal == 0 && r.error)
      return std::unexpected(base::ToolError(cmd.argv, r, r.out + r.err));
    // Exit status 0 means active; only "(running)" has a process.
    if (r.ok()) {
      return r.out.find("Active: active (running)") != std::string::npos ? ServiceState::kRunning
                                                                         : ServiceState::kUnknown;
    }
    if (exists(Path())) return ServiceState::kStopped;
    return std::unexpected(ErrNotInstalled);
  }

 private:
  std::string unit() const { return def_.Name + ".service"; }

  base::Error systemctl(std::vector<std::string> args) {
    return runTool(s_.runner, "systemctl", std::move(args));
  }

  ServiceDefinition def_;
  ServiceSettings s_;
};

}  // namespace

std::string systemdUnit(const ServiceDefinition& def, const std::string& executable) {
  std::string exec = unitWord(executable);
  for (const auto& a : def.Arguments) exec += " " + unitWord(a);
  // Restart=always: the daemon ending on its own (POST /stop) exits with
  // status 0 and must come back like after a failure.
  return "[Unit]\n"
         "Description=" +
         unitText(def.Description) +
         "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=always\n"
         "RestartSec=5s\n"
         "TimeoutStopSec=15s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> NewSystemd(ServiceDefinition def, ServiceSettings settings) {
  return std::make_unique<Systemd>(std::move(def), std::move(settings));
}

}  // namespace zarkel::cli

// The launchd backend: a property list in /Library/LaunchDaemons driven
// with launchctl.
#include <sys/stat.h>

#include <regex>

#include "cmd/zarkel/service.h"
#include "internal/base/files.h"

namespace zarkel::cli {

namespace {

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Launchd final : public ServiceManager {
 public:
  Launchd(ServiceDefinition def, ServiceSettings s) : def_(std::move(def)), s_(std::move(s)) {
    if (s_.folder.empty()) s_.folder = "/Library/LaunchDaemons";
    if (s_.log_dir.empty()) s_.log_dir = "/var/log";
    if (s_.executable.empty()) s_.executable = selfExecutable();
    if (s_.runner == nullptr) s_.runner = &base::SystemRunner();
  }

  std::string Path() const override { return base::JoinPath(s_.folder, def_.Name + ".plist"); }
  const ServiceDefinition& Definition() const override { return def_; }

  base::Error Install() override {
    std::string path = Path();
    if (exists(path)) return base::Errorf("Init already exists: {}", path);
    return base::WriteFileAtomic(path, launchdPlist(def_, s_.executable, s_.log_dir), 0644);
  }

  base::Error Uninstall() override {
    (void)Stop();
    return base::RemoveFile(Path());
  }

  base::Error Start() override { return launchctl({"load", Path()}); }
  base::Error Stop() override { return launchctl({"unload", Path()}); }

  base::Result<ServiceState> Status() override {
    base::Command cmd{.argv = {"launchctl", "list", def_.Name}, .combine_output = true};
    base::ProcessResult r = s_.runner->Run(base::Context::Background(), cmd);
    // A tool that could not be started says nothing about the service.
    if (r.exit_code == -1 && r.signal == 0 && r.error)
      return std::unexpected(base::ToolError(cmd.argv, r, r.out + r.err));
    static const std::regex pid(R"("PID" = ([0-9]+);)");
    if (r.ok() && std::regex_search(r.out, pid)) return ServiceState::kRunning;
    if (exists(Path())) return ServiceState::kStopped;
    return std::unexpected(ErrNotInstalled);
  }

 private:
  base::Error launchctl(std::vector<std::string> args) {
    return runTool(s_.runner, "launchctl", std::move(args));
  }

  ServiceDefinition def_;
  ServiceSettings s_;
};

}  // namespace

std::string launchdPlist(const ServiceDefinition& def, const std::string& executable,
                         const std::string& log_dir) {
  auto str = [](std::string_view s) { return "<string>" + xmlEscape(s) + "</string>"; };
  std::string args = "\t\t" + str(executable) + "\n";
  for (const auto& a : def.Arguments) args += "\t\t" + str(a) + "\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Disabled</key>\n\t<false/>\n"
         "\t<key>KeepAlive</key>\n\t<true/>\n"
         "\t<key>Label</key>\n\t" +
         str(def.Name) +
         "\n"
         "\t<key>ProgramArguments</key>\n\t<array>\n" +
         args +
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n\t<false/>\n"
         "\t<key>SessionCreate</key>\n\t<false/>\n"
         "\t<key>StandardErrorPath</key>\n\t" +
         str(base::JoinPath(log_dir, def.Name + ".err.log")) +
         "\n"
         "\t<key>StandardOutPath</key>\n\t" +
         str(base::JoinPath(log_dir, def.Name + ".out.log")) +
         "\n"
         "</dict>\n"
         "</plist>\n";
}

std::unique_ptr<ServiceManager> NewLaunchd(ServiceDefinition def, ServiceSettings settings) {
  return std::make_unique<Launchd>(std::move(def), std::move(settings));
}

}  // namespace zarkel::cli

#include "cmd/zarkel/service.h"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/text.h"

namespace zarkel::cli {

const base::Error ErrNotInstalled = base::NewError("the service is not installed");

ServiceDefinition serviceDefinition(std::string_view state_dir) {
  ServiceDefinition def;
  std::string dir(state_dir);
  if (!dir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    if (!ec) dir = abs.lexically_normal().string();
    // "a/b/" normalises to "a/b/"; the service wants the folder's name.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  def.Arguments = {"daemon", "--state-dir", dir};
  return def;
}

std::string_view StateWord(ServiceState s) {
  switch (s) {
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopped:
      return "stopped";
    default:
      return "unknown";
  }
}

base::Error runTool(base::Runner* runner, std::string tool, std::vector<std::string> args) {
  base::Command cmd{.combine_output = true};
  cmd.argv.push_back(std::move(tool));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  if (!runner) runner = &base::SystemRunner();
  base::ProcessResult r = runner->Run(base::Context::Background(), cmd);
  if (r.ok()) return {};
  return base::ToolError(cmd.argv, r, r.out + r.err);
}

std::string selfExecutable() {
  std::error_code ec;
#ifdef __APPLE__
  // macOS has no /proc: the loader knows the path the program was started
  // by, which may still hold a symbolic link.
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) {
    buf.resize(std::strlen(buf.c_str()));
    auto p = std::filesystem::canonical(buf, ec);
    if (!ec) return p.string();
    return buf;
  }
#else
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
#endif
  return "zarkel";
}

base::Error controlService(ServiceManager& m, std::string_view action,
                           base::Duration restart_pause) {
  base::Error err;
  if (action == "install") {
    err = m.Install();
  } else if (action == "uninstall") {
    err = m.Uninstall();
  } else if (action == "start") {
    err = m.Start();
  } else if (action == "stop") {
    err = m.Stop();
  } else if (action == "restart") {
    err = m.Stop();
    if (!err) {
      std::this_thread::sleep_for(restart_pause);
      err = m.Start();
    }
  } else {
    err = base::Errorf("Unknown action {}", action);
  }
  if (!err) return {};
  return base::WrapAs(
      err, fmt::format("Failed to {} {}: {}", action, m.Definition().DisplayName, err.Message()));
}

std::unique_ptr<ServiceManager> NewServiceManager(ServiceDefinition def) {
#ifdef __APPLE__
  return NewLaunchd(std::move(def), {});
#else
  return NewSystemd(std::move(def), {});
#endif
}

}  // namespace zarkel::cli

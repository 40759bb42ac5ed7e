// The service manager: how `zarkel service` installs, removes, starts,
// stops and queries the background service. Two backends: launchd (macOS:
// a property list and launchctl) and systemd (the Linux layer: a unit file
// and systemctl). Both are text and commands, so both build and are tested
// everywhere through a recorded base::Runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace zarkel::cli {

// What the service manager is given; the same for `daemon` and `service`.
struct ServiceDefinition {
  std::string Name = "VeldorVrin";
  std::string DisplayName = "VELDOR Vrin";
  std::string Description = "VELDOR Vrin \u2014 private network service";
  std::vector<std::string> Arguments;  // after the program's path
};

// The definition that runs `daemon --state-dir DIR`. A relative state_dir
// is made absolute against the working folder: the manager starts the
// service elsewhere.
ServiceDefinition serviceDefinition(std::string_view state_dir);

enum class ServiceState { kUnknown, kRunning, kStopped };
std::string_view StateWord(ServiceState s);  // "unknown", "running", "stopped"

// "the service is not installed"
extern const base::Error ErrNotInstalled;

// Where a backend keeps its files and how it runs the manager's tool.
struct ServiceSettings {
  std::string folder;              // of the property list / unit file; empty: the system's
  std::string log_dir;             // launchd's log files; empty: "/var/log"
  std::string executable;          // the program's absolute path; empty: this process's
  base::Runner* runner = nullptr;  // null: base::SystemRunner()
  base::Duration restart_pause = std::chrono::milliseconds(50);
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes the definition; refused with "Init already exists: <path>" when
  // it exists. Does not start the service.
  virtual base::Error Install() = 0;
  // Stops the service (a failure is ignored) and removes the definition.
  virtual base::Error Uninstall() = 0;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
  // Running, stopped (installed without a process) or unknown;
  // ErrNotInstalled when neither running nor installed.
  virtual base::Result<ServiceState> Status() = 0;
  // The definition file's path.
  virtual std::string Path() const = 0;
  virtual const ServiceDefinition& Definition() const = 0;
};

std::unique_ptr<ServiceManager> NewLaunchd(ServiceDefinition def, ServiceSettings settings);
std::unique_ptr<ServiceManager> NewSystemd(ServiceDefinition def, ServiceSettings settings);
// The backend of this platform with the system's settings.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceDefinition def);

// The property list launchd is given (exactly what Install writes).
std::string launchdPlist(const ServiceDefinition& def, const std::string& executable,
                         const std::string& log_dir);
// The systemd unit (exactly what Install writes).
std::string systemdUnit(const ServiceDefinition& def, const std::string& executable);

// Runs one action word (install, uninstall, start, stop, restart) on the
// manager. Errors read "Failed to <action> <display name>: <cause>", an
// unknown word's cause being "Unknown action <word>".
base::Error controlService(ServiceManager& m, std::string_view action,
                           base::Duration restart_pause = std::chrono::milliseconds(50));

// Runs tool with args through runner (null: the system's), output combined;
// a failure is base::ToolError's.
base::Error runTool(base::Runner* runner, std::string tool, std::vector<std::string> args);
// The running program's absolute path.
std::string selfExecutable();

}  // namespace zarkel::cli

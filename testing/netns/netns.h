// Network namespaces for tests that need real interfaces, routes, NAT and
// peers. Every namespace a test makes is its own (a unique name), removed
// again with everything started in it when the object goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace zarkel::testing {

// Empty when this process may make namespaces (root, `ip` present, the
// kernel allows it); otherwise why not, for GTEST_SKIP.
std::string NetnsUnavailableReason();

// A program running in the background until Stop (or the owner's end).
class BackgroundProcess {
 public:
  virtual ~BackgroundProcess() = default;
  // Ends the program's process group (SIGTERM, then SIGKILL after a grace
  // period) and waits for it. Idempotent.
  virtual base::ProcessResult Stop() = 0;
  // Whether it is still running.
  virtual bool Running() const = 0;
};

class Netns {
 public:
  // Makes "zk-<label>-<pid>-<n>" with its loopback up.
  static base::Result<std::unique_ptr<Netns>> Create(std::string_view label);
  // Stops the background programs, then deletes the namespace (and
  // /etc/netns/<name>).
  ~Netns();

  const std::string& name() const { return name_; }

  // The command run inside the namespace ("ip netns exec <name> ...").
  base::Command Wrap(base::Command cmd) const;
  base::ProcessResult Run(std::vector<std::string> argv) const;
  // Runs and turns a failure into an error carrying the program's output.
  base::Error MustRun(std::vector<std::string> argv) const;
  // Starts a long-running program inside the namespace. The namespace owns
  // it: the pointer stays valid until the namespace goes away.
  base::Result<BackgroundProcess*> Start(std::vector<std::string> argv);

  // Runs fn on a thread that has entered the namespace, and waits for it.
  // Sockets and TUN devices made there belong to the namespace for good,
  // whichever thread uses them afterwards.
  base::Error Enter(const std::function<void()>& fn) const;

  // /etc/netns/<name>/resolv.conf: what processes started through `ip netns
  // exec` see as /etc/resolv.conf.
  std::string ResolvConfPath() const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::vector<std::unique_ptr<BackgroundProcess>> owned_;
};

// Runs every command inside the namespace (a netcfg backend's runner).
class NetnsRunner : public base::Runner {
 public:
  explicit NetnsRunner(const Netns& ns) : ns_(ns) {}
  base::ProcessResult Run(const base::Context& ctx, const base::Command& cmd) override {
    return base::SystemRunner().Run(ctx, ns_.Wrap(cmd));
  }

 private:
  const Netns& ns_;
};

// Connects two namespaces with a veth pair: `a_if` in a with address
// `a_cidr`, `b_if` in b with `b_cidr` (either CIDR may be empty), both up.
base::Error Link(const Netns& a, std::string_view a_if, std::string_view a_cidr, const Netns& b,
                 std::string_view b_if, std::string_view b_cidr);

}  // namespace zarkel::testing

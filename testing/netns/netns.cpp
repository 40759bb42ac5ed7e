/*
 * Makes Linux network namespaces with the `ip` tool, runs programs inside them and joins them with
 * virtual cables. Short commands go through RunCommand under a time limit; Start instead wraps the
 * command and hands it to SpawnBackground, and the Netns owns the resulting process until its
 * destructor stops it and deletes the namespace. Names carry the process id, which lets the first
 * Create of a later run find and remove what a dead run left behind. All of this needs root, so
 * NetnsUnavailableReason tells callers beforehand whether it can work.
 */
#include "testing/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace zarkel::testing {
namespace {

using namespace std::chrono_literals;

// `ip netns add` keeps one file per namespace here, named after it; SweepStale lists them and
// Enter opens one.
constexpr const char* kNetnsDir = "/var/run/netns";
// Every `ip` call of the harness is quick; one that hangs must not hang the
// test run.
constexpr auto kRunTimeout = 60s;
// How long a background program gets between SIGTERM and SIGKILL: enough for
// a daemon to remove its sockets, short enough for a stuck one.
constexpr auto kStopGrace = 3s;

std::atomic<int> next_id{0};

base::ProcessResult RunCommand(const base::Command& cmd) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunTimeout);
  return base::SystemRunner().Run(ctx, cmd);
}

base::ProcessResult RunArgv(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  return RunCommand(cmd);
}

// Adds the command and its output, without trailing newlines and spaces, to the error, since an
// exit status alone would not say what `ip` objected to.
base::Error Failure(const std::vector<std::string>& argv, const base::ProcessResult& res) {
  std::string out = res.out + res.err;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return base::WrapAs(
      res.error, fmt::format("netns: {}: {}: {}", base::Join(argv, " "), res.error.Message(), out));
}

// RunArgv gets a copy of argv, because Failure still needs it for the message.
base::Error MustRunArgv(std::vector<std::string> argv) {
  auto res = RunArgv(argv);
  if (!res.ok()) return Failure(argv, res);
  return {};
}

// Failures are ignored, as this also cleans up namespaces that were only half made. The error_code
// form of remove_all reports a failure without throwing, which matters because a destructor calls
// this.
void DeleteNamespace(const std::string& name) {
  (void)RunArgv({"ip", "netns", "delete", name});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name, ec);
}

// Namespaces of earlier runs that died before their destructors ran: their
// names carry the pid of a process that no longer exists.
void SweepStale() {
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("zk-", 0) != 0) continue;
    // Names are read from the right, so a label may itself contain dashes. In "zk-probe-4321-0"
    // the last dash is at 13 and the one before at 8, which gives the 4 characters "4321".
    size_t last = name.rfind('-');
    size_t before = last == std::string::npos ? last : name.rfind('-', last - 1);
    if (before == std::string::npos || before < 2) continue;
    std::string pid_text = name.substr(before + 1, last - before - 1);
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; any other failure
    // leaves the namespace alone, as does a pid that is in use again.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  // Deleted only after the listing is closed, so the directory does not change while it is being
  // read.
  for (const auto& name : stale) DeleteNamespace(name);
}

// A program started by Start: its own process group, both outputs into one
// anonymous memory file that Stop reads back.
class Background final : public BackgroundProcess {
 public:
  Background(pid_t pid, base::UniqueFD pidfd, base::UniqueFD log)
      : pid_(pid), pidfd_(std::move(pidfd)), log_(std::move(log)) {}
  ~Background() override { (void)Stop(); }

  // Holds the lock throughout, so a second caller waits and then gets the same stored result. That
  // also lets the destructor call it after an explicit Stop.
  base::ProcessResult Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return result_;
    stopped_ = true;
    // The leader stays unreaped until the group is gone, so its id cannot be
    // handed to another process while we signal it.
    ::kill(-pid_, SIGTERM);
    // Waits for the leader only. The SIGKILL that follows goes to the whole group even when the
    // leader left in time, to end children that outlived it.
    bool exited = WaitExit(kStopGrace);
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
      if (result_.exit_code != 0) result_.error = base::Errorf("exit status {}", result_.exit_code);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
      result_.error =
          base::NewError(result_.signal == SIGTERM   ? "signal: terminated"
                         : result_.signal == SIGKILL ? "signal: killed"
                                                     : fmt::format("signal: {}", result_.signal));
    }
    // Replaces the plain "signal: killed" set above, so a program that would not stop can be told
    // from one killed by something else.
    if (!exited) result_.error = base::NewError("netns: program ignored SIGTERM and was killed");
    result_.out = ReadLog();
    return result_;
  }

  // WNOWAIT leaves the exit status for Stop to collect. With WNOHANG and no exit yet, waitid
  // succeeds and si_pid stays 0, which differs from pid_ and so means still running.
  bool Running() const override {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid_;
  }

 private:
  // Waits for the leader to exit without reaping it.
  bool WaitExit(std::chrono::milliseconds limit) {
    // A pidfd becomes readable when its process exits, so poll can wait with a limit and leave the
    // reaping to Stop.
    pollfd p{pidfd_.Get(), POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // Reads by explicit offset because the child's output descriptors share this file's position,
  // which its writes have moved to the end; a plain read would start there and find nothing.
  std::string ReadLog() {
    std::string out;
    char buf[16 << 10];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(log_.Get(), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  mutable std::mutex mu_;
  const pid_t pid_;
  base::UniqueFD pidfd_;
  base::UniqueFD log_;
  bool stopped_ = false;
  base::ProcessResult result_;
};

base::Result<std::unique_ptr<Background>> SpawnBackground(const std::vector<std::string>& argv) {
  // Close-on-exec keeps the original descriptors out of the program; the copies that dup2 makes on
  // 0, 1 and 2 do not inherit the flag and stay open.
  base::UniqueFD log(::memfd_create("netns-log", MFD_CLOEXEC));
  if (!log) return std::unexpected(base::Errno("memfd_create", "", errno));
  base::UniqueFD null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(base::Errno("open", "/dev/null", errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, null.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log.Get(), STDERR_FILENO);
  // A child inherits blocked and ignored signals, and with SIGTERM among them each Stop would run
  // into its grace period. So nothing is blocked and all signals are reset to default, except
  // SIGKILL and SIGSTOP, whose handling cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group with the child's own pid as its id, which is what makes kill(-pid)
  // reach the program and its children.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error code itself, so rc is reported and not errno.
  if (rc != 0) return std::unexpected(base::Errno("fork/exec", argv[0], rc));
  // By syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  base::UniqueFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Saved first, because kill and waitpid may overwrite errno. The child already runs and no
    // Background owns it yet, so it is killed and reaped here.
    int code = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(base::Errno("pidfd_open", "", code));
  }
  return std::make_unique<Background>(pid, std::move(pidfd), std::move(log));
}

}  // namespace

// Worked out once per process by really making a namespace, which is deleted again as the lambda
// returns. An empty string means namespaces can be used.
std::string NetnsUnavailableReason() {
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("network namespaces need root");
    auto ns = Netns::Create("probe");
    if (!ns) return "cannot make a network namespace: " + ns.error().Message();
    return std::string();
  }();
  return reason;
}

base::Result<std::unique_ptr<Netns>> Netns::Create(std::string_view label) {
  static std::once_flag swept;
  std::call_once(swept, SweepStale);
  // The pid separates concurrent test programs and the counter separates namespaces within one.
  // SweepStale parses this format, so the two must change together.
  std::string name = fmt::format("zk-{}-{}-{}", label, ::getpid(), next_id.fetch_add(1));
  if (auto err = MustRunArgv({"ip", "netns", "add", name})) return std::unexpected(err);
  // From here on the destructor cleans up whatever fails.
  std::unique_ptr<Netns> ns(new Netns(name));
  std::error_code ec;
  // `ip netns exec` lays the files of this directory over those in /etc for the program it starts,
  // so they have to be in place before that program runs.
  std::filesystem::create_directories("/etc/netns/" + name, ec);
  if (ec) {
    return std::unexpected(base::Errno("mkdir", "/etc/netns/" + name, ec.value()));
  }
  if (auto err = ns->MustRun({"ip", "link", "set", "lo", "up"})) return std::unexpected(err);
  return ns;
}

Netns::~Netns() {
  // Last started, first stopped: a later program may depend on an earlier.
  while (!owned_.empty()) {
    (void)owned_.back()->Stop();
    owned_.pop_back();
  }
  DeleteNamespace(name_);
}

base::Command Netns::Wrap(base::Command cmd) const {
  std::vector<std::string> argv = {"ip", "netns", "exec", name_};
  argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = std::move(argv);
  return cmd;
}

base::ProcessResult Netns::Run(std::vector<std::string> argv) const {
  base::Command cmd;
  cmd.argv = std::move(argv);
  return RunCommand(Wrap(std::move(cmd)));
}

base::Error Netns::MustRun(std::vector<std::string> argv) const {
  auto res = Run(argv);
  if (!res.ok()) return Failure(argv, res);
  return {};
}

// The Netns keeps ownership, so the pointer is good until its destructor. Success means only that
// `ip` was started: a program that is missing inside shows up later through Running or the result
// of Stop.
base::Result<BackgroundProcess*> Netns::Start(std::vector<std::string> argv) {
  if (argv.empty()) return std::unexpected(base::NewError("netns: no command"));
  base::Command cmd;
  cmd.argv = std::move(argv);
  auto bg = SpawnBackground(Wrap(std::move(cmd)).argv);
  if (!bg) return std::unexpected(bg.error());
  owned_.push_back(std::move(*bg));
  return owned_.back().get();
}

// Returns once fn has finished; an error means fn was not run. An exception leaving fn would end
// the whole process, as it runs on a std::thread.
base::Error Netns::Enter(const std::function<void()>& fn) const {
  std::string path = std::string(kNetnsDir) + "/" + name_;
  base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Errno("open", path, errno);
  base::Error err;
  // A thread of its own: setns changes only the calling thread, and the
  // caller's thread must stay where it was.
  std::thread t([&] {
    if (::setns(fd.Get(), CLONE_NEWNET) != 0) {
      err = base::Errno("setns", path, errno);
      return;
    }
    fn();
  });
  // The join has to come before err is read, and it keeps fd, path and fn alive for as long as the
  // thread uses them.
  t.join();
  return err;
}

// Create makes only the directory; the file itself is for the caller to write.
std::string Netns::ResolvConfPath() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

// Creates both ends in one command, with b's end placed directly in its namespace, so neither name
// can clash with an interface of the host. An empty address skips only the addressing, and the
// interface still comes up. A pair left by a later failure goes away with either namespace.
base::Error Link(const Netns& a, std::string_view a_if, std::string_view a_cidr, const Netns& b,
                 std::string_view b_if, std::string_view b_cidr) {
  if (auto err = MustRunArgv({"ip", "-n", a.name(), "link", "add", std::string(a_if), "type",
                              "veth", "peer", "name", std::string(b_if), "netns", b.name()})) {
    return err;
  }
  for (auto [ns, ifname, cidr] : {std::tuple{&a, a_if, a_cidr}, std::tuple{&b, b_if, b_cidr}}) {
    if (!cidr.empty()) {
      std::vector<std::string> argv = {
          "ip", "addr", "add", std::string(cidr), "dev", std::string(ifname)};
      // Without duplicate detection an IPv6 address is usable at once
      // instead of after a second or two of tentative state.
      if (cidr.find(':') != std::string_view::npos) argv.push_back("nodad");
      if (auto err = ns->MustRun(argv)) return err;
    }
    if (auto err = ns->MustRun({"ip", "link", "set", std::string(ifname), "up"})) return err;
  }
  return {};
}

}  // namespace zarkel::testing

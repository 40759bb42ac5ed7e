// The stack traces of the service's threads, for GET /debug/stacks.
//
// Each thread is asked in turn with a real-time signal whose handler
// records backtrace() into one shared slot; the asking thread waits for the
// answer (a bounded time: a thread that blocks the signal, or has ended,
// is shown without frames) and turns the addresses into function names
// with dladdr and the C++ demangler. The asking thread traces itself
// directly. One request at a time.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxThreads = 1024;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);

// The slot's states: the asking thread moves it from kIdle to kWaiting and
// back; the handler of the asked thread from kWaiting to kWriting to kDone.
// An answer that comes too late finds kAbandoned and writes nothing.
enum SlotState : int { kIdle, kWaiting, kWriting, kDone, kAbandoned };

struct Slot {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> tid{0};
  void* frames[kMaxFrames];
  int count = 0;
};
Slot slot;
std::mutex asking;  // one request at a time

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int traceSignal() { return SIGRTMIN + 5; }

void onTraceSignal(int, siginfo_t*, void*) {
  int saved = errno;
  int expected = kWaiting;
  if (slot.tid.load() == currentTid() && slot.state.compare_exchange_strong(expected, kWriting)) {
    slot.count = ::backtrace(slot.frames, kMaxFrames);
    slot.state.store(kDone);
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use, which is not safe inside
    // a signal handler: load it here.
    void* warm[2];
    (void)::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = onTraceSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(traceSignal(), &sa, nullptr);
  });
}

// The frames of thread tid as the handler recorded them, without the
// handler's own and the signal return's; empty when it did not answer.
std::vector<void*> askThread(pid_t tid) {
  slot.count = 0;
  slot.tid.store(tid);
  slot.state.store(kWaiting);
  std::vector<void*> out;
  if (::syscall(SYS_tgkill, ::getpid(), tid, traceSignal()) == 0) {
    auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    while (slot.state.load() != kDone && std::chrono::steady_clock::now() < deadline) {
      timespec pause{0, 200'000};
      ::nanosleep(&pause, nullptr);
    }
    int expected = kWaiting;
    if (!slot.state.compare_exchange_strong(expected, kAbandoned)) {
      while (slot.state.load() != kDone) {  // being written right now: moments
      }
      if (slot.count > 2) out.assign(slot.frames + 2, slot.frames + slot.count);
    }
  }
  slot.tid.store(0);
  slot.state.store(kIdle);
  return out;
}

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// "  #3 zarkel::client::Daemon::syncLoop(...)+0x4c (zarkel)", one line a frame.
std::string frameLines(const std::vector<void*>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); i++) {
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address may lie past its call's function: look up the call.
    uintptr_t lookup = i == 0 ? addr : addr - 1;
    Dl_info info{};
    std::string where;
    if (::dladdr(reinterpret_cast<void*>(lookup), &info) && info.dli_fname) {
      std::string module = info.dli_fname;
      module = module.substr(module.rfind('/') + 1);
      if (info.dli_sname) {
        where = fmt::format("{}+{:#x} ({})", demangled(info.dli_sname),
                            addr - reinterpret_cast<uintptr_t>(info.dli_saddr), module);
      } else {
        where = fmt::format("?? ({}+{:#x})", module,
                            addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
    } else {
      where = fmt::format("?? ({:#x})", addr);
    }
    out += fmt::format("  #{} {}\n", i, where);
  }
  return out;
}

// The state letter of a /proc stat line: the field after the name in
// parentheses (the name itself may hold blanks and parentheses).
std::string stateOf(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return "?";
  return std::string(1, stat[close + 2]);
}

std::vector<pid_t> threadIDs() {
  std::vector<pid_t> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

}  // namespace

std::string Stacks() {
  std::lock_guard lock(asking);
  installHandler();
  std::vector<pid_t> tids = threadIDs();
  std::string out = fmt::format("{} threads\n", tids.size());
  if (tids.size() > kMaxThreads) tids.resize(kMaxThreads);
  const pid_t self = currentTid();
  for (pid_t tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    auto comm = base::ReadFile(base + "comm");
    auto stat = base::ReadFile(base + "stat");
    // A thread that ended while we looked is simply left out.
    if (!comm || !stat) continue;
    std::vector<void*> frames;
    if (tid == self) {
      void* own[kMaxFrames];
      int n = ::backtrace(own, kMaxFrames);
      frames.assign(own, own + n);
    } else {
      frames = askThread(tid);
    }
    out += fmt::format("\nthread {} {} [{}]\n", tid, base::TrimSpace(*comm), stateOf(*stat));
    out += frames.empty() ? "  (no trace: the thread did not answer)\n" : frameLines(frames);
  }
  return out;
}

}  // namespace zarkel::client

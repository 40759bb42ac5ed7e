// The stack traces of the service's threads, for GET /debug/stacks.
//
// Each thread is asked in turn with a real-time signal. Its handler does
// only async-signal-safe work: backtrace() into one preallocated slot and a
// sem_post. The asking thread waits a bounded time for the answer (a thread
// that blocks the signal, or has ended, is shown without frames) and turns
// the addresses into function names with dladdr and the C++ demangler. The
// asking thread traces itself directly. One request at a time.
//
// The handler is installed with SA_RESTART, so the blocking calls of the
// other threads carry on; the waits that a signal cuts short whatever the
// flags (poll, epoll_wait, sockets with a receive timeout) retry on EINTR.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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
constexpr long kAnswerWaitNanos = 200'000'000;

// The slot's request: the asked thread's id and a state in one word, so
// that a late answer from a thread asked before can never take the place
// of the one asked now. The asking thread moves it from idle to waiting and
// back; the handler of the asked thread from waiting to writing to done.
enum SlotState : uint64_t { kIdle, kWaiting, kWriting, kDone };

uint64_t request(pid_t tid, SlotState s) { return (static_cast<uint64_t>(tid) << 8) | s; }

struct Slot {
  std::atomic<uint64_t> ask{kIdle};
  void* frames[kMaxFrames];
  int count = 0;
  sem_t answered;
};
Slot slot;
std::mutex asking;  // one request at a time

static_assert(std::atomic<uint64_t>::is_always_lock_free);

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int traceSignal() { return SIGRTMIN + 5; }

void onTraceSignal(int, siginfo_t*, void*) {
  int saved = errno;
  pid_t self = currentTid();
  uint64_t expected = request(self, kWaiting);
  if (slot.ask.compare_exchange_strong(expected, request(self, kWriting))) {
    slot.count = ::backtrace(slot.frames, kMaxFrames);
    slot.ask.store(request(self, kDone));
    ::sem_post(&slot.answered);
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::sem_init(&slot.answered, 0, 0);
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

// Waits for the handler's sem_post until the deadline (none when null);
// false when the time ran out.
bool waitAnswer(const timespec* deadline) {
  for (;;) {
    int rc = deadline ? ::sem_clockwait(&slot.answered, CLOCK_MONOTONIC, deadline)
                      : ::sem_wait(&slot.answered);
    if (rc == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The frames of thread tid as the handler recorded them, without the
// handler's own and the signal return's; empty when it did not answer.
std::vector<void*> askThread(pid_t tid) {
  slot.count = 0;
  slot.ask.store(request(tid, kWaiting));
  std::vector<void*> out;
  if (::syscall(SYS_tgkill, ::getpid(), tid, traceSignal()) == 0) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kAnswerWaitNanos;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    bool answered = waitAnswer(&deadline);
    if (!answered) {
      uint64_t expected = request(tid, kWaiting);
      // Too late to take it back: the handler is writing and posts in moments.
      if (!slot.ask.compare_exchange_strong(expected, kIdle)) answered = waitAnswer(nullptr);
    }
    if (answered && slot.count > 2) out.assign(slot.frames + 2, slot.frames + slot.count);
  }
  slot.ask.store(kIdle);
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

/*
 * Tells one waiting thread which of many descriptors are ready, and makes socket pairs that close
 * on exec. Poller::New gives epoll on Linux and poll(2) elsewhere; NewPortable gives poll(2) on
 * both. In the poll form Add, Remove and Rearm change a table under a mutex, while Wait copies it,
 * polls without the lock and then matches the results against the table as it is by then. A pipe
 * wakes a sleeping Wait when the table changes.
 */
#include "internal/netstack/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif

#include <chrono>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zarkel::netstack {
namespace {

#ifdef __linux__
class EpollPoller final : public Poller {
 public:
  base::Error Open() {
    fd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!fd_) return base::Errno("epoll_create1", "", errno);
    return {};
  }

  base::Error Add(int fd, uint32_t interest, void* tag) override {
    epoll_event ev{};
    // epoll reports hang-ups and errors unasked; the peer closing only its sending side has to be
    // requested with EPOLLRDHUP.
    if (interest & kRead) ev.events |= EPOLLIN | EPOLLRDHUP;
    if (interest & kWrite) ev.events |= EPOLLOUT;
    if (interest & kEdge) ev.events |= EPOLLET;
    ev.data.ptr = tag;
    if (::epoll_ctl(fd_.Get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
      return base::Errno("epoll_ctl", "", errno);
    }
    return {};
  }

  void Remove(int fd) override { ::epoll_ctl(fd_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

  // epoll reports every new readiness of an edge-triggered descriptor.
  void Rearm(int, uint32_t) override {}

  int Wait(std::span<Event> events, int timeout_ms) override {
    epoll_event got[64];
    // At most 64 events per call. events must not be empty, since epoll_wait fails with EINVAL for
    // a maximum of 0.
    int max = static_cast<int>(std::min<size_t>(events.size(), std::size(got)));
    int n = ::epoll_wait(fd_.Get(), got, max, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; i++) {
      // A hang-up or error sets both flags, so that an owner waiting on either direction tries it
      // and meets the failure.
      uint32_t e = got[i].events;
      events[i] = Event{got[i].data.ptr, (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                        (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0};
    }
    return n;
  }

 private:
  base::UniqueFD fd_;
};
#endif

// poll(2) over a table of the watched descriptors. The table is copied into
// the poll set at the start of each Wait; a change while a Wait sits in
// poll wakes it so that the next round sees the change.
class PortablePoller final : public Poller {
 public:
  base::Error Open() { return wake_.Open(); }

  base::Error Add(int fd, uint32_t interest, void* tag) override {
    std::lock_guard lock(mu_);
    if (watched_.contains(fd)) return base::Errno("poll", "", EEXIST);
    // The new generation tells this entry from an earlier one under the same descriptor number.
    watched_[fd] = Watched{tag, interest, interest & (kRead | kWrite), ++generation_};
    Changed();
    return {};
  }

  void Remove(int fd) override {
    std::lock_guard lock(mu_);
    if (watched_.erase(fd) > 0) Changed();
  }

  void Rearm(int fd, uint32_t directions) override {
    std::lock_guard lock(mu_);
    auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    // Keeps only directions asked for in Add and not armed now. Interest 7 with armed 2 and
    // directions 1 gives 1; a level-triggered entry is never disarmed, so it gives 0.
    uint32_t add = directions & it->second.interest & ~it->second.armed & (kRead | kWrite);
    if (add == 0) return;
    it->second.armed |= add;
    Changed();
  }

  int Wait(std::span<Event> events, int timeout_ms) override {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that wake-ups by table changes do not stretch the time-out.
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
      int left = timeout_ms;
      if (timeout_ms > 0) {
        // Rounds up, so that a remaining fraction of a millisecond does not become a zero wait.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = static_cast<int>(std::max<int64_t>(ms, 0));
      }
      int n = WaitOnce(events, left);
      // Woken by a change of the table alone: wait again, watching the change.
      if (n != 0 || woken_only_ == false || (timeout_ms >= 0 && left == 0)) return n;
    }
  }

 private:
  int WaitOnce(std::span<Event> events, int timeout_ms) {
    {
      std::lock_guard lock(mu_);
      set_.assign(1, pollfd{wake_.Get(), POLLIN, 0});
      // Slot 0 is the wake pipe; the filler keeps generations_[i] in step with set_[i].
      generations_.assign(1, 0);
      for (auto& [fd, w] : watched_) {
        short want = 0;
        if (w.armed & kRead) want |= POLLIN;
        if (w.armed & kWrite) want |= POLLOUT;
        // poll reports hang-ups even for an empty mask, so an entry left in the set could make it
        // return again and again.
        if (want == 0) continue;  // edge-triggered, every direction reported
        set_.push_back(pollfd{fd, want, 0});
        generations_.push_back(w.generation);
      }
      // Set under the same lock as the copy: an earlier change is in the copy, a later one sees
      // waiting_ and raises the pipe.
      waiting_ = true;
    }
    int n = ::poll(set_.data(), static_cast<nfds_t>(set_.size()), timeout_ms);
    // Taking the lock may overwrite errno.
    int saved = errno;
    std::lock_guard lock(mu_);
    waiting_ = false;
    woken_only_ = false;
    if (n < 0) {
      errno = saved;
      return saved == EINTR ? 0 : -1;
    }
    if (set_[0].revents) {
      wake_.Drain();
      woken_only_ = true;
    }
    int filled = 0;
    // Ready entries beyond the room in events stay armed, so a later Wait can still report them.
    for (size_t i = 1; i < set_.size() && filled < static_cast<int>(events.size()); i++) {
      short r = set_[i].revents;
      if (r == 0) continue;
      auto it = watched_.find(set_[i].fd);
      // Removed, or removed and added again, while poll ran.
      if (it == watched_.end() || it->second.generation != generations_[i]) continue;
      Watched& w = it->second;
      bool readable = (w.armed & kRead) && (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
      bool writable = (w.armed & kWrite) && (r & (POLLOUT | POLLHUP | POLLERR | POLLNVAL));
      if (!readable && !writable) continue;
      // Off until Rearm; otherwise poll would report the same unread data on each round.
      if (w.interest & kEdge) {
        if (readable) w.armed &= ~uint32_t{kRead};
        if (writable) w.armed &= ~uint32_t{kWrite};
      }
      events[filled++] = Event{w.tag, readable, writable};
    }
    return filled;
  }

  struct Watched {
    void* tag;
    uint32_t interest;
    uint32_t armed;  // directions poll watches
    uint64_t generation;
  };

  // The caller holds mu_. With nobody in poll, the next WaitOnce copies the table anyway.
  void Changed() {
    if (waiting_) wake_.Raise();
  }

  base::WakePipe wake_;
  std::mutex mu_;
  std::unordered_map<int, Watched> watched_;
  uint64_t generation_ = 0;
  bool waiting_ = false;
  // Used by the waiting thread only.
  bool woken_only_ = false;  // the last poll returned for a change only
  std::vector<pollfd> set_;
  std::vector<uint64_t> generations_;
};

template <typename P>
std::expected<std::unique_ptr<Poller>, base::Error> Opened() {
  auto p = std::make_unique<P>();
  if (auto err = p->Open()) return std::unexpected(err);
  return p;
}

}  // namespace

std::expected<std::unique_ptr<Poller>, base::Error> Poller::New() {
#ifdef __linux__
  return Opened<EpollPoller>();
#else
  return Opened<PortablePoller>();
#endif
}

std::expected<std::unique_ptr<Poller>, base::Error> Poller::NewPortable() {
  return Opened<PortablePoller>();
}

base::Error SocketPair(int type, base::UniqueFD& a, base::UniqueFD& b) {
  int sv[2];
#ifdef __linux__
  // Setting the flag at creation leaves no moment in which another thread's fork and exec could
  // pass the ends on.
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) < 0) {
    return base::Errno("socketpair", "", errno);
  }
#else
  if (::socketpair(AF_UNIX, type, 0, sv) < 0) return base::Errno("socketpair", "", errno);
  for (int fd : sv) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  a.Reset(sv[0]);
  b.Reset(sv[1]);
  return {};
}

}  // namespace zarkel::netstack

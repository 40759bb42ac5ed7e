// The device's life: threads, up and down, the index table.
#include "internal/wg/device.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/base/time.h"
#include "internal/wg/core.h"

namespace zarkel::wg {

const base::Error ErrBindClosed = base::NewError("bind: use of closed connection");

namespace {

const base::Error kErrClosed = base::NewError("wg: device closed");
// The delay before the second retry of a failing read.
constexpr base::Duration kReadRetryFirst = std::chrono::milliseconds(10);

}  // namespace

// Each line is level, prefix, time stamp, text: prefix "(wg0) " gives "DEBUG: (wg0) ", then the
// stamp and the text. Without verbose that function stays empty, and DeviceCore::Verbose tests for
// this before it formats anything.
Logger NewLogger(bool verbose, std::string prefix) {
  auto make = [prefix](std::string level) {
    return [level = std::move(level), prefix](std::string_view text) {
      std::string line = level + prefix + base::LogStamp(base::Time::Now());
      line.append(text);
      line.push_back('\n');
      // One write per line, so lines of several threads do not mix.
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    };
  };
  Logger l;
  if (verbose) l.verbose = make("DEBUG: ");
  l.error = make("ERROR: ");
  return l;
}

// Starts the long-lived threads while the device is still down; only the receivers wait for Up.
// The libraries, life, stop and mtu are set first because the threads may use them from their
// first instruction.
DeviceCore::DeviceCore(std::shared_ptr<tun::Device> t, std::shared_ptr<Bind> b, Logger l,
                       base::Clock& c)
    : tun(std::move(t)), bind(std::move(b)), log(std::move(l)), clock(c) {
  InitCrypto();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life = ctx;
  stop = cancel;
  // A failed or non-positive answer keeps the default of 1420.
  if (auto m = tun->MTU(); m && *m > 0) mtu = *m;
  // Each thread named for the system's tools.
  auto start = [this](const char* name, void (DeviceCore::*routine)()) {
    // name and routine are captured by value, since they are parameters of a call that returns
    // while the thread runs on.
    return std::thread([this, name, routine] {
      NameThisThread(name);
      (this->*routine)();
    });
  };
  tun_reader = start("wg-tun-read", &DeviceCore::RoutineReadFromTun);
  sender = start("wg-send", &DeviceCore::RoutineSend);
  tun_writer = start("wg-tun-write", &DeviceCore::RoutineWriteTun);
  tun_events = start("wg-tun-events", &DeviceCore::RoutineTunEvents);
  timers = start("wg-timers", &DeviceCore::RoutineTimers);
}

DeviceCore::~DeviceCore() { Close(); }

// An error that carries no errno (code 0) counts as passing, like the listed codes. The caller's
// failure count drives the delay and is advanced here.
bool DeviceCore::RetryRead(const base::Error& err, int& failures) {
  if (life.Done()) return false;
  const int code = base::ErrnoOf(err);
  if (code != 0 && code != EINTR && code != EAGAIN && code != EWOULDBLOCK && code != ENOBUFS &&
      code != ENOMEM) {
    Fail(err);
    return false;
  }
  Errorf("{}", err);
  if (failures++ == 0) return true;
  // The first failure has returned already, so the second (failures is now 2) waits 10 ms, the
  // third 20 ms, the eighth 640 ms, and from the ninth on the limit of 1 s holds. Capping the
  // shift at 16 keeps the product from overflowing in a long run of failures.
  const base::Duration delay =
      std::min<base::Duration>(kReadRetryFirst * (int64_t{1} << std::min(failures - 2, 16)), 1s);
  // The wait ends early when life is cancelled, and the loop then stops instead of reading again.
  return clock.WaitUntil(life, clock.Mono() + delay, nullptr) != base::WaitResult::Canceled;
}

// Joins nothing, because it may run on one of the threads that would have to be joined. It leaves
// `up` alone, as that belongs to ipc_mu, which is not taken here.
void DeviceCore::Fail(const base::Error& why) {
  if (life.Done()) return;
  Errorf("{}; closing the device", why);
  is_up = false;
  (void)tun->Close();
  (void)bind->Close();
  stop.Cancel(why);  // last: whoever sees Done sees the device closed
}

// Runs until NextEvent yields nothing. CloseOnce closes the TUN before it joins this thread.
void DeviceCore::RoutineTunEvents() {
  while (auto ev = tun->NextEvent()) {
    if (*ev == tun::Event::kMTUUpdate) {
      if (auto m = tun->MTU(); m && *m > 0) {
        mtu = *m;
        Verbose("MTU of the TUN device is now {}", *m);
      }
    }
  }
}

// Takes over the functions, one thread for each. Up calls this with ipc_mu held, which guards the
// receivers vector.
void DeviceCore::StartReceivers(std::vector<ReceiveFunc> fns) {
  for (auto& fn : fns) {
    receivers.emplace_back([this, fn = std::move(fn)] {
      NameThisThread("wg-receive");
      RoutineReceive(fn);
    });
  }
}

// Must not run on a receiver thread, which would then join itself. The threads are joined even if
// closing the bind reports an error, and the vector is emptied so that the next Up starts afresh.
void DeviceCore::StopReceivers() {
  // Closing the bind ends every receive function with ErrBindClosed.
  if (auto err = bind->Close()) Errorf("failed to close the bind: {}", err);
  for (auto& t : receivers) t.join();
  receivers.clear();
}

base::Error DeviceCore::Up() {
  std::lock_guard ipc(ipc_mu);
  // life ends before `closed` is set when Fail has run, so both are tested.
  if (closed || life.Done()) return kErrClosed;
  if (up) return {};
  uint16_t port;
  uint32_t mark;
  {
    // The settings are copied so that mu is free again while the bind opens its sockets.
    std::shared_lock lock(mu);
    port = listen_port;
    mark = fwmark;
  }
  auto opened = bind->Open(port);
  if (!opened) return opened.error();
  // A mark that cannot be set is logged, and the device still comes up.
  if (mark != 0) {
    if (auto err = bind->SetMark(mark)) Errorf("failed to set the firewall mark: {}", err);
  }
  // Peers are gathered under the locks, and their keepalives sent once the locks are released and
  // the receivers run. The shared pointers keep a peer alive if it is removed in between.
  std::vector<std::shared_ptr<Peer>> keepalive;
  {
    std::unique_lock lock(mu);
    // Stores the port the bind reports, so a configured port of 0 is replaced by the one really in
    // use.
    listen_port = opened->port;
    for (const auto& [key, p] : peers) {
      std::lock_guard plock(p->mu);
      if (p->persistent_keepalive > 0) keepalive.push_back(p);
    }
  }
  up = true;
  is_up = true;
  StartReceivers(std::move(opened->receivers));
  Verbose("device is up");
  for (const auto& p : keepalive) SendKeepalive(*p);
  return {};
}

base::Error DeviceCore::Down() {
  std::lock_guard ipc(ipc_mu);
  // After Fail `up` is still true, so Down does its work then too and the receivers get joined.
  if (!up) return {};
  up = false;
  is_up = false;
  // The receivers are gone before the sessions are reset, so none of them is still running while
  // the peers are cleared.
  StopReceivers();
  // Shared is enough: the map itself does not change, and each peer's own lock covers its
  // sessions.
  std::shared_lock lock(mu);
  for (const auto& [key, p] : peers) {
    std::lock_guard plock(p->mu);
    p->ResetSessions();
  }
  Verbose("device is down");
  return {};
}

void DeviceCore::Close() {
  std::call_once(close_once, [this] { CloseOnce(); });
}

// Runs once, through close_once. Down takes ipc_mu itself, so the lock is taken for `closed` only
// after Down has returned. Life is cancelled, the devices and the handoffs are closed, and only
// then are the threads joined, so that their loops have a reason to end.
void DeviceCore::CloseOnce() {
  (void)Down();
  {
    std::lock_guard ipc(ipc_mu);
    closed = true;
  }
  stop();
  (void)tun->Close();
  (void)bind->Close();
  sends.Close();
  writes.Close();
  if (tun_reader.joinable()) tun_reader.join();
  if (sender.joinable()) sender.join();
  if (tun_writer.joinable()) tun_writer.join();
  // The helpers share work with the reader, the sender and the writer, so they close after those
  // have been joined.
  seal_help.Close();
  open_help.Close();
  if (tun_events.joinable()) tun_events.join();
  if (timers.joinable()) timers.join();
  std::unique_lock lock(mu);
  for (const auto& [key, p] : peers) {
    std::lock_guard plock(p->mu);
    // Marks the peer for holders of another shared pointer to it, since clearing the map does not
    // destroy such a peer.
    p->removed = true;
    p->ResetSessions();
  }
  peers.clear();
}

// The exclusive lock spans both the check and the insertion, so two callers cannot get the same
// index. A draw of 0, of kSTUNCookieIndex or of an index in use is thrown away and repeated. The
// entry names a handshake until SetIndexKeypair is called.
uint32_t DeviceCore::NewIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(index_mu);
  for (;;) {
    uint32_t index;
    index_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&index), sizeof(index)));
    if (index == 0 || index == kSTUNCookieIndex || indices.contains(index)) continue;
    indices.emplace(index, IndexEntry{peer, nullptr});
    return index;
  }
}

void DeviceCore::SetIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(index_mu);
  auto it = indices.find(index);
  // An index freed in the meantime is not brought back; the keypair is then dropped from here.
  if (it != indices.end()) it->second.keypair = std::move(kp);
}

void DeviceCore::FreeIndex(uint32_t index) {
  std::unique_lock lock(index_mu);
  indices.erase(index);
}

// Returns a copy, whose shared pointers keep the peer and keypair alive after the lock is
// released, even if the index is freed at once.
std::optional<DeviceCore::IndexEntry> DeviceCore::LookupIndex(uint32_t index) {
  std::shared_lock lock(index_mu);
  auto it = indices.find(index);
  if (it == indices.end()) return std::nullopt;
  return it->second;
}

Identity DeviceCore::CurrentIdentity() {
  std::lock_guard lock(identity_mu);
  return identity;
}

// Keeps DeviceCore out of the public header; the methods of Device only forward to it.
struct Device::Impl {
  Impl(std::shared_ptr<tun::Device> t, std::shared_ptr<Bind> b, Logger l, base::Clock& c)
      : core(std::move(t), std::move(b), std::move(l), c) {}
  DeviceCore core;
};

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger log,
               base::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(log), clock)) {}

// The core's own destructor calls Close again, which close_once turns into nothing.
Device::~Device() { Close(); }

DeviceCore& CoreOf(Device& d) { return d.impl_->core; }

base::Error Device::Up() { return impl_->core.Up(); }
base::Error Device::Down() { return impl_->core.Down(); }
void Device::Close() { impl_->core.Close(); }
base::Error Device::IpcSet(std::string_view text) { return impl_->core.IpcSet(text); }
base::Result<std::string> Device::IpcGet() { return impl_->core.IpcGet(); }
// The flag is atomic, so this needs no lock and may be called while the device is running.
void Device::ForceUnderLoad(bool on) { impl_->core.force_under_load = on; }
base::Context Device::Done() const { return impl_->core.life; }

}  // namespace zarkel::wg

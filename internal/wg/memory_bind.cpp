/*
 * Carries datagrams between named binds inside one process, without sockets. Open registers a bind
 * under its name in the network's shared state and Close takes it out. Send copies each packet and
 * asks the filter whether to drop, hold or deliver it; delivery looks up the target by name and
 * queues the datagram there, where a waiting Receive picks it up. When both locks are needed, the
 * network's is taken before the bind's, and Send calls the filter with neither held.
 */
#include "internal/wg/memory_bind.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace zarkel::wg {
namespace {

constexpr std::string_view kScheme = "mem:";

class MemoryEndpoint final : public Endpoint {
 public:
  explicit MemoryEndpoint(std::string name) : name_(std::move(name)) {}
  std::string DstToString() const override { return std::string(kScheme) + name_; }
  std::string DstToBytes() const override { return name_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

class MemoryBind;

}  // namespace

struct MemoryNetwork::State {
  std::mutex mu;
  // Plain pointers, valid because a bind is listed only between Open and Close and its destructor
  // calls Close.
  std::map<std::string, MemoryBind*> open;  // under mu
  // Shared so that Send can keep a filter alive and call it outside the lock while SetFilter
  // replaces it.
  std::shared_ptr<Filter> filter;           // under mu
  std::vector<Datagram> held;               // under mu

  bool Deliver(std::span<const Datagram> ds);
};

namespace {

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork::State> net, std::string name, size_t batch)
      : net_(std::move(net)), name_(std::move(name)), batch_(std::max<size_t>(batch, 1)) {}
  ~MemoryBind() override { (void)Close(); }

  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard nlock(net_->mu);
    std::lock_guard lock(mu_);
    if (open_) return std::unexpected(base::NewError("bind is already open"));
    if (net_->open.contains(name_)) {
      return std::unexpected(base::Errorf("memory bind: {} is in use", name_));
    }
    net_->open[name_] = this;
    open_ = true;
    queue_.clear();
    // Ties each receiver to the Open that made it. After a close and reopen the number goes from 1
    // to 2, and a receiver still holding 1 ends with ErrBindClosed instead of taking datagrams
    // meant for the new one.
    uint64_t gen = ++generation_;
    Opened o;
    // Only reported back; datagrams are routed by name, not by port.
    o.port = port != 0 ? port : 51820;
    o.receivers.push_back(
        [this, gen](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                    std::span<EndpointPtr> eps) { return Receive(gen, bufs, sizes, eps); });
    return o;
  }

  base::Error Close() override {
    std::lock_guard nlock(net_->mu);
    std::lock_guard lock(mu_);
    if (!open_) return {};
    open_ = false;
    net_->open.erase(name_);
    queue_.clear();
    // Wakes every blocked Receive, which then sees the bind closed and returns.
    cv_.notify_all();
    return {};
  }

  base::Error SetMark(uint32_t) override { return {}; }

  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const EndpointPtr& ep) override {
    // A null endpoint also ends up in the error below, since dynamic_cast of a null pointer gives
    // null.
    auto* mem = dynamic_cast<const MemoryEndpoint*>(ep.get());
    if (mem == nullptr) return base::NewError("memory bind: not a memory endpoint");
    {
      std::lock_guard lock(mu_);
      if (!open_) return ErrBindClosed;
    }
    for (const auto& p : packets) {
      MemoryNetwork::Datagram d{name_, mem->Name(), std::vector<uint8_t>(p.begin(), p.end())};
      std::shared_ptr<MemoryNetwork::Filter> filter;
      {
        std::lock_guard nlock(net_->mu);
        filter = net_->filter;
      }
      auto verdict = filter && *filter ? (*filter)(d) : MemoryNetwork::Verdict::kDeliver;
      if (verdict == MemoryNetwork::Verdict::kDrop) continue;
      if (verdict == MemoryNetwork::Verdict::kHold) {
        std::lock_guard nlock(net_->mu);
        net_->held.push_back(std::move(d));
        continue;
      }
      // The result is ignored: a packet to a name nobody has open is lost without an error, as
      // with UDP.
      net_->Deliver(std::span(&d, 1));
    }
    return {};
  }

  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (!text.starts_with(kScheme) || text.size() == kScheme.size()) {
      return std::unexpected(base::Errorf("memory bind: invalid endpoint \"{}\"", text));
    }
    return std::make_shared<MemoryEndpoint>(std::string(text.substr(kScheme.size())));
  }

  size_t BatchSize() const override { return batch_; }

  // With the network's lock held.
  void Push(std::span<const MemoryNetwork::Datagram* const> ds) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    for (const auto* d : ds) queue_.push_back(*d);
    cv_.notify_one();
  }

 private:
  base::Result<size_t> Receive(uint64_t gen, std::span<const std::span<uint8_t>> bufs,
                               std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !open_ || generation_ != gen || !queue_.empty(); });
    // Checked before the queue, so a closed or outdated receiver never takes a datagram.
    if (!open_ || generation_ != gen) return std::unexpected(ErrBindClosed);
    size_t n = 0;
    while (n < bufs.size() && !queue_.empty()) {
      MemoryNetwork::Datagram d = std::move(queue_.front());
      queue_.pop_front();
      // A datagram too large for its buffer is dropped and the slot is used for the next one, so
      // the call can return 0.
      if (d.data.size() > bufs[n].size()) continue;
      // An empty vector may have a null data pointer, which memcpy must not be given.
      if (!d.data.empty()) std::memcpy(bufs[n].data(), d.data.data(), d.data.size());
      sizes[n] = d.data.size();
      eps[n] = std::make_shared<MemoryEndpoint>(d.from);
      n++;
    }
    return n;
  }

  const std::shared_ptr<MemoryNetwork::State> net_;
  const std::string name_;
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t generation_ = 0;
  std::deque<MemoryNetwork::Datagram> queue_;
};

}  // namespace

// Returns false if any target is not open, yet still delivers the rest. Datagrams are grouped by
// bind and each group is queued under one lock, so a receiver with enough buffers can take the
// group in a single call.
bool MemoryNetwork::State::Deliver(std::span<const Datagram> ds) {
  std::lock_guard lock(mu);
  std::map<MemoryBind*, std::vector<const Datagram*>> to;
  bool all = true;
  for (const auto& d : ds) {
    auto it = open.find(d.to);
    if (it == open.end()) {
      all = false;
      continue;
    }
    to[it->second].push_back(&d);
  }
  for (auto& [bind, list] : to) bind->Push(list);
  return all;
}

MemoryNetwork::MemoryNetwork() : state_(std::make_shared<State>()) {}
MemoryNetwork::~MemoryNetwork() = default;

std::shared_ptr<Bind> MemoryNetwork::NewBind(std::string name, size_t batch) {
  return std::make_shared<MemoryBind>(state_, std::move(name), batch);
}

void MemoryNetwork::SetFilter(Filter f) {
  std::lock_guard lock(state_->mu);
  // An empty function is stored as null, which Send treats as deliver everything.
  state_->filter = f ? std::make_shared<Filter>(std::move(f)) : nullptr;
}

std::vector<MemoryNetwork::Datagram> MemoryNetwork::TakeHeld() {
  std::lock_guard lock(state_->mu);
  // Hands over all held datagrams and leaves an empty list, so each is returned once; the caller
  // may pass them to Deliver later, which does not consult the filter.
  return std::exchange(state_->held, {});
}

bool MemoryNetwork::Deliver(const Datagram& d) { return state_->Deliver(std::span(&d, 1)); }

bool MemoryNetwork::DeliverAll(std::span<const Datagram> ds) { return state_->Deliver(ds); }

}  // namespace zarkel::wg

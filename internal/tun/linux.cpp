#include "internal/tun/linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/tun/gso_linux.h"

namespace zarkel::tun {
namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";
// One read() returns one packet or one TCP super-packet of up to 64 KiB; a
// batch is what is already queued when the first arrives, so the device pays
// its per-batch costs once per burst. Room for the segments of the largest
// super-packet at the smallest common MSS.
constexpr size_t kBatchSize = 128;
// Checksums left to us and TCP segmentation for both families: the kernel
// hands over whole bursts of a TCP stream in one read.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

class LinuxDevice final : public Device {
 public:
  LinuxDevice(base::UniqueFD fd, base::UniqueFD ctl, base::UniqueFD wake)
      : fd_(std::move(fd)), ctl_(std::move(ctl)), wake_(std::move(wake)) {}
  ~LinuxDevice() override { (void)Close(); }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return ReadOrWake(bufs, sizes, offset, -1);
  }

  bool ReadWakes() const override { return true; }

  base::Result<size_t> ReadOrWake(std::span<const std::span<uint8_t>> bufs,
                                  std::span<size_t> sizes, size_t offset, int wake) override {
    Call call(*this);
    if (!call) return std::unexpected(ErrClosed);
    std::lock_guard lock(read_mu_);
    const size_t limit = std::min({bufs.size(), sizes.size(), kBatchSize});
    size_t n = 0;
    while (n < limit) {
      // What is left of the last super-packet goes first.
      while (next_segment_ < segmenter_.Count() && n < limit) {
        std::span<uint8_t> buf = bufs[n];
        if (buf.size() < offset)
          return std::unexpected(base::NewError("tun: offset beyond buffer"));
        auto size = segmenter_.Write(next_segment_++, buf.subspan(offset));
        if (!size) {
          next_segment_ = segmenter_.Count();  // the rest would not fit either
          if (n > 0) return n;
          return std::unexpected(size.error());
        }
        sizes[n++] = *size;
      }
      if (n == limit) break;
      ssize_t got = ::read(fd_.Get(), rbuf_.data(), rbuf_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          if (n > 0) break;
          return std::unexpected(base::Errno("read", name_, errno));
        }
        if (n > 0) break;
        bool woken = false;
        if (auto err = WaitFor(POLLIN, wake, &woken)) return std::unexpected(err);
        if (woken) return 0;
        continue;
      }
      if (static_cast<size_t>(got) < sizeof(virtio_net_hdr)) continue;
      virtio_net_hdr hdr;
      std::memcpy(&hdr, rbuf_.data(), sizeof hdr);
      next_segment_ = 0;
      if (auto err = segmenter_.Reset(
              hdr, std::span<const uint8_t>(rbuf_).subspan(sizeof hdr, got - sizeof hdr))) {
        // The kernel sends nothing else; drop the packet, keep the device.
        next_segment_ = segmenter_.Count();
        if (n > 0) break;
        return std::unexpected(err);
      }
    }
    return n;
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    Call call(*this);
    if (!call) return std::unexpected(ErrClosed);
    for (auto buf : bufs) {
      if (buf.size() < offset) return std::unexpected(base::NewError("tun: offset beyond buffer"));
    }
    size_t n = 0;
    base::Error refused;  // the first packet the kernel refused
    while (n < bufs.size()) {
      size_t end = n + 1;
      virtio_net_hdr hdr{};  // zero: a plain packet, checksums to verify
      iovec iov[2] = {{&hdr, sizeof hdr}, {bufs[n].data() + offset, bufs[n].size() - offset}};
      if (coalesce_.load(std::memory_order_relaxed)) {
        end = Coalescer::Run(bufs, offset, n);
        if (end - n > 1) {
          thread_local std::vector<uint8_t> merged(65535);
          size_t size = Coalescer::Build(bufs, offset, n, end, merged, hdr);
          iov[1] = {merged.data(), size};
        }
      }
      ssize_t put = ::writev(fd_.Get(), iov, 2);
      if (put >= 0) {
        n = end;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto err = WaitFor(POLLOUT)) return std::unexpected(err);
        continue;
      }
      if (end - n > 1 && errno == EINVAL) {
        // A kernel that takes no super-packets from us: one at a time.
        coalesce_.store(false, std::memory_order_relaxed);
        continue;
      }
      // The kernel refuses a malformed packet (EINVAL) without harm to the
      // rest; report it after the batch has gone out.
      if (!refused) refused = base::Errno("write", name_, errno);
      n = end;
    }
    if (refused) return std::unexpected(refused);
    return n;
  }

  std::optional<Event> NextEvent() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !up_sent_ || closed_; });
    if (closed_) return std::nullopt;
    up_sent_ = true;
    return Event::kUp;
  }

  base::Result<std::string> Name() const override {
    Call call(*this);
    if (!call) return std::unexpected(ErrClosed);
    ifreq ifr{};
    if (::ioctl(fd_.Get(), TUNGETIFF, &ifr) != 0) {
      return std::unexpected(base::Errno("ioctl TUNGETIFF", name_, errno));
    }
    return std::string(ifr.ifr_name);
  }

  base::Result<int> MTU() const override {
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    Call call(*this);
    if (!call) return std::unexpected(ErrClosed);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name->c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_.Get(), SIOCGIFMTU, &ifr) != 0) {
      return std::unexpected(base::Errno("ioctl SIOCGIFMTU", *name, errno));
    }
    return ifr.ifr_mtu;
  }

  size_t BatchSize() const override { return kBatchSize; }

  base::Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_.Get(), &one, sizeof one);
    cv_.notify_all();
    // The descriptor goes only when no call can be inside it any more.
    cv_.wait(lock, [&] { return calls_ == 0; });
    fd_.Reset();
    ctl_.Reset();
    return {};
  }

  void SetName(std::string name) { name_ = std::move(name); }

 private:
  // Registers a call that uses the descriptors; false once closed.
  class Call {
   public:
    explicit Call(const LinuxDevice& d) : d_(const_cast<LinuxDevice&>(d)) {
      std::lock_guard lock(d_.mu_);
      ok_ = !d_.closed_;
      if (ok_) d_.calls_++;
    }
    ~Call() {
      if (!ok_) return;
      std::lock_guard lock(d_.mu_);
      // Only Close waits for the count; NextEvent's waiter, on the same
      // condition, must not be woken by every read and write.
      if (--d_.calls_ == 0 && d_.closed_) d_.cv_.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    LinuxDevice& d_;
    bool ok_ = false;
  };

  // Waits until the device is ready for `events` or closed (ErrClosed), or
  // the caller's descriptor `wake` (when not -1) is readable (`woken`).
  base::Error WaitFor(short events, int wake = -1, bool* woken = nullptr) {
    pollfd p[3] = {{fd_.Get(), events, 0}, {wake_.Get(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(p, wake < 0 ? 2 : 3, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Errno("poll", name_, errno);
      }
      // The eventfd is never drained: once closed, every waiter sees it.
      if (p[1].revents) return ErrClosed;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return base::Errno("poll", name_, ENODEV);  // the interface is gone
      }
      if (!p[0].revents && wake >= 0 && p[2].revents) *woken = true;
      return {};
    }
  }

  std::mutex read_mu_;  // the read buffer and the segments still in it
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(sizeof(virtio_net_hdr) + 65535);
  Segmenter segmenter_;
  size_t next_segment_ = 0;
  std::atomic<bool> coalesce_{true};  // super-packets on write still accepted

  base::UniqueFD fd_;
  base::UniqueFD ctl_;   // a socket of the device's namespace, for ioctls by name
  base::UniqueFD wake_;  // eventfd, written once by Close
  std::string name_;     // for error texts

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool up_sent_ = false;
  int calls_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Device>> OpenLinux(std::string_view name, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  std::string want = name == "utun" ? "utun%d" : std::string(name);
  if (want.empty() || want.size() >= IFNAMSIZ) {
    return std::unexpected(base::Errorf("tun: bad interface name {}", base::Quote(name)));
  }
  base::UniqueFD fd(::open(kCloneDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Errno("open", kCloneDevice, errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, want.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
    return std::unexpected(base::Errno("ioctl TUNSETIFF", want, errno));
  }
  int hdr_size = sizeof(virtio_net_hdr);
  if (::ioctl(fd.Get(), TUNSETVNETHDRSZ, &hdr_size) != 0) {
    return std::unexpected(base::Errno("ioctl TUNSETVNETHDRSZ", want, errno));
  }
  if (::ioctl(fd.Get(), TUNSETOFFLOAD, kOffloads) != 0) {
    return std::unexpected(base::Errno("ioctl TUNSETOFFLOAD", want, errno));
  }
  std::string actual = ifr.ifr_name;

  base::UniqueFD ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!ctl) return std::unexpected(base::Errno("socket", "", errno));
  ifreq mreq{};
  std::strncpy(mreq.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  mreq.ifr_mtu = mtu;
  if (::ioctl(ctl.Get(), SIOCSIFMTU, &mreq) != 0) {
    return std::unexpected(base::Errno("ioctl SIOCSIFMTU", actual, errno));
  }
  base::UniqueFD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(base::Errno("eventfd", "", errno));
  auto dev = std::make_unique<LinuxDevice>(std::move(fd), std::move(ctl), std::move(wake));
  dev->SetName(actual);
  return dev;
}

}  // namespace zarkel::tun

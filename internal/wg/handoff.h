// Hands filled batches from the loops that make them to one thread that
// finishes them (sends them through the bind, or writes them to the TUN),
// so that reading and sealing the next batch overlaps with the system
// calls of the last. Each producer owns its slots and fills them by turns;
// the consumer takes slots in the order they were handed over and gives
// each back when done, so order is kept per producer and overall.
//
// A side that waits is woken only when the other has something for it:
// while both keep up, no hand-off costs a system call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace zarkel::wg {

class Handoff {
 public:
  struct Slot {
    virtual ~Slot() = default;

   private:
    friend class Handoff;
    bool busy = false;  // handed over and not yet given back
  };

  // Waits until `slot` is free to fill again (also after Close, until the
  // consumer has given it back: a producer calls it on each of its slots
  // before it lets them go). False once closed.
  bool Acquire(Slot& slot);
  // Whether `slot` is handed over and not yet given back (a snapshot).
  bool Busy(const Slot& slot);
  // Hands a filled slot over; dropped when closed.
  void Push(Slot& slot);
  // The next slot handed over, in order; null once closed.
  Slot* Pop();
  // The consumer is done with `slot`; it gives back every slot it popped,
  // also after Close.
  void Release(Slot& slot);
  // Wakes every waiter; from then on Acquire fails and Pop returns null.
  void Close();

  // The consumer's loop: fn on every slot handed over (of the producers'
  // type T), in order, each given back after; returns once closed.
  template <class T, class F>
  void Consume(F&& fn) {
    while (Slot* slot = Pop()) {
      fn(static_cast<T&>(*slot));
      Release(*slot);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable free_cv_;
  std::deque<Slot*> queue_;
  bool closed_ = false;
  bool consumer_waits_ = false;
  int producers_wait_ = 0;
};

// Work on one batch that several threads can share, each taking parts of
// it in turn until none is left.
class SharedWork {
 public:
  virtual void Share() = 0;

 protected:
  ~SharedWork() = default;
};

// How many batches a producer fills by turns: while the consumer and a
// helper finish the ones handed over, the producer fills the next, and it
// joins their work only once every batch is in flight.
inline constexpr size_t kBatchesInFlight = 3;

// A thread that joins the work it is offered, so that the crypto of a
// batch is spread over one core more than the two threads that pass the
// batch along. It sleeps while nothing is offered.
class ShareHelper {
 public:
  // Disabled, there is no thread and offers are ignored. `name` names the
  // thread for the system's tools.
  ShareHelper(bool enabled, const char* name);
  ~ShareHelper() { Close(); }
  ShareHelper(const ShareHelper&) = delete;
  ShareHelper& operator=(const ShareHelper&) = delete;

  // Offers work, in place of an offer not yet taken.
  void Offer(SharedWork& work);
  // Takes back an offer of `work` and waits until the helper has left it;
  // from then on its memory may be reused. Whoever owns the work calls it
  // before refilling or freeing it.
  void Withdraw(SharedWork& work);
  // Ends the thread once it has left its work.
  void Close();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable offer_cv_;
  std::condition_variable left_cv_;
  SharedWork* offered_ = nullptr;
  SharedWork* working_ = nullptr;
  bool sleeps_ = false;
  int withdrawers_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// Hands a filled `slot` over to `to`, its `work` offered to `helper` first
// when `share`. In that order no offer outlives the slot's turn: the
// consumer withdraws the offer once it is done with the slot, and it can
// only be done once it has been handed the slot, which comes after the
// offer. (Offered after the hand-over, the offer could come once the
// consumer had given the slot back, and the helper would work on it while
// its producer refilled it.)
void HandOver(Handoff& to, Handoff::Slot& slot, ShareHelper& helper, SharedWork& work, bool share);

// Settings for this package's tests, changed only while no device exists.
struct DataPathTesting {
  // Helpers run whatever the number of cores.
  static inline bool always_help = false;
  // Runs inside HandOver between its two steps, standing in for the
  // producer being pre-empted there.
  static inline void (*pause)(Handoff& to, Handoff::Slot& slot) = nullptr;
  // Runs before (`before`) and after a receiving thread finishes the part
  // [from, to) of a batch of `total` messages, standing in for the thread
  // being pre-empted there.
  static inline void (*finishing)(size_t from, size_t to, size_t total, bool before) = nullptr;
};

// Whether a device runs crypto helpers: where the machine has the cores.
bool HelpersWanted();

// Names the calling thread for the system's tools (15 characters at most).
void NameThisThread(const char* name);

// Packet buffers of one batch in one allocation, left untouched until used:
// a batch has room for 128 packets of 64 KiB but usually carries MTU-sized
// ones, so only the pages those touch ever take memory.
class PacketBuffers {
 public:
  PacketBuffers(size_t count, size_t size);
  std::span<const std::span<uint8_t>> Spans() const { return spans_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<std::span<uint8_t>[]> span_storage_;
  std::span<std::span<uint8_t>> spans_;
};

}  // namespace zarkel::wg

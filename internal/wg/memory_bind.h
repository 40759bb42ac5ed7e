// An in-memory network of binds, for tests: each bind has a name, its
// endpoints are "mem:<name>" (DstToBytes: the name), and every datagram
// passes a filter the test sets, which may deliver, drop or hold it. Held
// datagrams can be taken, changed, replayed and delivered in any order.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/wg/conn.h"

namespace zarkel::wg {

class MemoryNetwork {
 public:
  struct Datagram {
    std::string from;  // sending bind's name
    std::string to;    // receiving bind's name
    std::vector<uint8_t> data;
  };
  enum class Verdict { kDeliver, kDrop, kHold };
  // Runs on the sender's thread for every datagram sent; must not call
  // back into the network.
  using Filter = std::function<Verdict(const Datagram&)>;

  MemoryNetwork();
  ~MemoryNetwork();

  // A closed bind named `name` on this network, handing over at most
  // `batch` datagrams per receive call. Binds may outlive the network
  // object.
  std::shared_ptr<Bind> NewBind(std::string name, size_t batch = 8);

  // Decides the fate of every datagram sent from now on; empty delivers all.
  void SetFilter(Filter f);
  // The held datagrams, oldest first; they are no longer held.
  std::vector<Datagram> TakeHeld();
  // Hands d to the bind named d.to as if d.from had just sent it, without
  // the filter. False when no open bind has that name.
  bool Deliver(const Datagram& d);
  // Deliver for each of ds, queued at once, so that a receive call that
  // comes after finds them all (up to its batch). False when any was not
  // delivered.
  bool DeliverAll(std::span<const Datagram> ds);

  struct State;  // shared with the binds

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarkel::wg

// An in-memory network of binds, for tests: each bind has a name, its
// endpoints are "mem:<name>" (DstToBytes: the name), and every datagram
// passes a filter the test sets, which may deliver, drop or hold it. Held
// datagrams can be taken, changed, replayed and delivered in any order.
#pragma once

#include <functional>
#include <memory>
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

  // A closed bind named `name` on this network. Binds may outlive the
  // network object.
  std::shared_ptr<Bind> NewBind(std::string name);

  // Decides the fate of every datagram sent from now on; empty delivers all.
  void SetFilter(Filter f);
  // The held datagrams, oldest first; they are no longer held.
  std::vector<Datagram> TakeHeld();
  // Hands d to the bind named d.to as if d.from had just sent it, without
  // the filter. False when no open bind has that name.
  bool Deliver(const Datagram& d);

  struct State;  // shared with the binds

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarkel::wg

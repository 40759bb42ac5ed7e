// The sliding window that rejects replayed and too-old transport counters
// (a ring of bitmap words, as RFC 6479 describes).
#pragma once

#include <array>
#include <cstdint>

namespace zarkel::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kRingWords = 128;
  // How far behind the greatest counter seen a counter may still arrive.
  static constexpr uint64_t kWindowSize = (kRingWords - 1) * 64;

  // Accepts each counter below `limit` once, as long as it is within the
  // window of the greatest accepted one; records it when accepted.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace zarkel::wg

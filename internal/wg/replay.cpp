/*
 * Slides a ring of bitmap words forward as counters grow, then tests and sets one bit per counter.
 */
#include "internal/wg/replay.h"

#include <algorithm>

namespace zarkel::wg {

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    // Caps the clearing at one full turn: from 1 to 1000000 the word distance is 15625, cut to
    // 128.
    uint64_t diff = std::min(index - current, kRingWords);
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kRingWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[index % kRingWords];
  uint64_t bit = uint64_t{1} << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace zarkel::wg

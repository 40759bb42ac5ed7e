// A check that no secret outlives its use in memory given back to the heap.
// A test program that compiles freed_secrets.cpp has its operator new and
// delete replaced: while a watch is open, every block freed is searched for
// the watched texts before it goes back.
#pragma once

#include <string>
#include <vector>

namespace zarkel::testing {

class FreedSecrets {
 public:
  // Starts watching for secrets, which the watch keeps: pass them moved in,
  // or the caller's own copies freed during the watch count. One watch at a
  // time.
  explicit FreedSecrets(std::vector<std::string> secrets);
  ~FreedSecrets();
  FreedSecrets(const FreedSecrets&) = delete;
  FreedSecrets& operator=(const FreedSecrets&) = delete;

  // Blocks freed so far that held a secret (each secret counts once a block).
  int Found() const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace zarkel::testing

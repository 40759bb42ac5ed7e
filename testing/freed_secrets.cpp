#include "testing/freed_secrets.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

std::atomic<const std::vector<std::string>*> g_watched{nullptr};
std::atomic<int> g_found{0};
// Frees being searched now: the watch ends only once none still reads the
// secrets it is about to free (a thread of an earlier test may be freeing
// something just then).
std::atomic<int> g_searching{0};

void Search(void* p, size_t n) {
  if (!p) return;
  g_searching++;
  if (const auto* secrets = g_watched.load()) {
    for (const auto& s : *secrets) {
      if (memmem(p, n, s.data(), s.size())) g_found++;
    }
  }
  g_searching--;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) Search(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t n) noexcept {
  Search(p, n);
  std::free(p);
}

namespace zarkel::testing {

FreedSecrets::FreedSecrets(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  g_found = 0;
  g_watched = &secrets_;
}

FreedSecrets::~FreedSecrets() {
  g_watched = nullptr;
  while (g_searching.load() > 0) std::this_thread::yield();
}

int FreedSecrets::Found() const { return g_found.load(); }

}  // namespace zarkel::testing

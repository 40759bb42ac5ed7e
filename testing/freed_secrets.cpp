#include "testing/freed_secrets.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<const std::vector<std::string>*> g_watched{nullptr};
std::atomic<int> g_found{0};

void Search(void* p, size_t n) {
  const auto* secrets = g_watched.load();
  if (!secrets || !p) return;
  for (const auto& s : *secrets) {
    if (memmem(p, n, s.data(), s.size())) g_found++;
  }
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

FreedSecrets::~FreedSecrets() { g_watched = nullptr; }

int FreedSecrets::Found() const { return g_found.load(); }

}  // namespace zarkel::testing

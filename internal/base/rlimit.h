// Limits and resources of this process.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace zarkel::base {

// Raises the soft limit on open descriptors to the hard one (on macOS at
// most OPEN_MAX, which the kernel will not exceed), as a service holding
// many connections needs; returns the limit now in force.
Result<uint64_t> RaiseFileLimit();

// Has all threads share at most n heaps of the C library's allocator
// (glibc hands each thread one, and each keeps its high-water mark after
// its thread has gone); elsewhere nothing.
void LimitHeaps(int n);

// Gives memory the process freed back to the system. glibc's allocator
// keeps what threads freed for later allocations, so a long-running
// service would otherwise stay at its peak after a burst of work; other
// systems' allocators return it themselves (nothing to do there).
void ReleaseFreedMemory();

}  // namespace zarkel::base

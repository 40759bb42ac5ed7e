// The check promiscuous stacks depend on (selftest.cpp).
#pragma once

#include <functional>

#include "internal/base/error.h"

namespace zarkel::netstack {

// Replaces the check Stack::New runs before a promiscuous stack until it
// has passed once (empty: the real one), and forgets whether it passed.
// For tests.
void SetSelfTest(std::function<base::Error()> check);

}  // namespace zarkel::netstack

// A daemon that nobody logged in to and that was not started, with its
// local API server on loopback, in a network namespace of the process's
// own (a route may dial what its body names).
#pragma once

#include <string>

namespace zarkel::fuzz {

// The server's address; made on first use, and again when the previous
// one stopped answering (POST /stop ends it).
std::string LocalAPI();

}  // namespace zarkel::fuzz

/*
 * Gives the crash tests and the worker they kill the same fixtures, so a test can predict or read
 * back what the worker wrote.
 */
#include "testing/crash/crash.h"

#include <fmt/format.h>

#include "internal/base/context.h"

namespace zarkel::crash {

backup::Caller AllowAll(const base::ServerRequest&, uint32_t) {
  return backup::Caller{.Name = std::string(kSourceName), .Allowed = true};
}

// Must depend on n alone: the state test rebuilds the expected value from the loaded NodeID and
// compares for equality, so a random field would fail it.
client::State SampleState(uint32_t n) {
  client::State st;
  st.ServerURL = "http://127.0.0.1:9";
  st.DeviceName = "crash";
  st.NodeID = n;
  st.NodeIP = "100.64.0.7";
  st.NetworkName = "crash network";
  st.NetworkCIDR = "100.64.0.0/10";
  for (uint32_t i = 1; i <= 200; ++i) {
    st.Peers.push_back(control::Node{.ID = 100 + i,
                                     .Name = fmt::format("peer-{}", i),
                                     .IP = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1),
                                     .PublicKey = std::string(43, 'k') + "=",
                                     .OS = "linux",
                                     .Endpoints = {fmt::format("192.0.2.{}:41641", i % 250)}});
  }
  return st;
}

base::Result<backup::Manifest> NewestManifest(backup::Store& store, const backup::Cipher& c) {
  base::Context ctx;
  auto list = store.Snapshots(ctx);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::unexpected(backup::ErrNotFound);
  // Takes the list as ordered oldest first. The empty check has to come before this, as back()
  // needs an element.
  const std::string& name = list->back().Name;
  auto blob = store.GetSnapshot(ctx, name);
  if (!blob) return std::unexpected(blob.error());
  return backup::OpenManifest(c, name, *blob);
}

backup::Policy KeepNewest() {
  backup::Policy p;
  p.Daily = 1;
  return p;
}

}  // namespace zarkel::crash

// The Linux TUN device: /dev/net/tun in IFF_TUN | IFF_NO_PI mode, with
// the kernel's TCP offloads (IFF_VNET_HDR): what the kernel sends as one
// TCP super-packet Read hands out as the MTU-sized packets it stands for,
// and Write merges consecutive segments of a TCP stream into one, so a
// burst crosses the kernel's stack once instead of once per packet.
#pragma once

#include <memory>
#include <string_view>

#include "internal/tun/tun.h"

namespace zarkel::tun {

// The MTU a device gets when none is given.
inline constexpr int kDefaultMTU = 1280;

// Creates the interface `name` in the calling thread's network namespace
// (which it keeps for good) with the given MTU (kDefaultMTU when 0 or less).
// "utun" lets the kernel pick a free "utun<N>"; Name() reports the result.
// The interface is left down and without addresses: configuring it is the
// caller's business. Needs CAP_NET_ADMIN.
base::Result<std::unique_ptr<Device>> OpenLinux(std::string_view name, int mtu);

}  // namespace zarkel::tun

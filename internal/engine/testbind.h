// Test support: engines over a wg::MemoryNetwork with the mesh bind's
// endpoint form. NodeBind("node:7") sends to the memory bind named "n7",
// reports its endpoints as "node:<id>" and never roams, as the mesh bind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wg/conn.h"
#include "internal/wg/memory_bind.h"

namespace zarkel::engine::testing {

// The memory bind name of node `id`.
std::string NodeName(uint32_t id);

// A bind for node `id` on `net`.
std::shared_ptr<wg::Bind> NewNodeBind(wg::MemoryNetwork& net, uint32_t id);

// The same over any bind: "node:<id>" becomes inner's endpoint
// endpoint_of(id); with port non-zero, the bind always opens that port.
std::shared_ptr<wg::Bind> NewNodeBind(std::shared_ptr<wg::Bind> inner,
                                      std::function<std::string(uint32_t)> endpoint_of,
                                      uint16_t port = 0);

// An IPv4 UDP packet (checksums zero) from src:sport to dst:dport.
std::vector<uint8_t> UDPPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                               uint16_t sport, uint16_t dport, std::string_view payload);

}  // namespace zarkel::engine::testing

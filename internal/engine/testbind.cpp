/*
 * Lets a bind be addressed by node number: text such as "node:7" is parsed into an endpoint that
 * pairs the number with an endpoint of an inner bind, and sending unwraps that pair before the
 * inner bind sees it. Opening, closing, marking and batch size go straight to the inner bind. A
 * separate helper builds raw IPv4 UDP packets as test traffic.
 */
#include "internal/engine/testbind.h"

#include <charconv>

namespace zarkel::engine::testing {

namespace {

// Prints as the node number but gives the inner endpoint's bytes, so the text and byte forms
// describe different layers.
class NodeEndpoint final : public wg::Endpoint {
 public:
  NodeEndpoint(uint32_t id, wg::EndpointPtr inner) : id_(id), inner_(std::move(inner)) {}
  std::string DstToString() const override { return "node:" + std::to_string(id_); }
  std::string DstToBytes() const override { return inner_->DstToBytes(); }
  const wg::EndpointPtr& inner() const { return inner_; }

 private:
  uint32_t id_;
  wg::EndpointPtr inner_;
};

class NodeBind final : public wg::Bind {
 public:
  NodeBind(std::shared_ptr<wg::Bind> inner, std::function<std::string(uint32_t)> endpoint_of,
           uint16_t port)
      : inner_(std::move(inner)), endpoint_of_(std::move(endpoint_of)), port_(port) {}
  base::Result<Opened> Open(uint16_t port) override { return inner_->Open(port_ ? port_ : port); }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const wg::EndpointPtr& ep) override {
    // Endpoints that ParseEndpoint did not make, such as the inner bind's own, fail the cast and
    // go on unchanged.
    auto* n = dynamic_cast<const NodeEndpoint*>(ep.get());
    return inner_->Send(packets, n ? n->inner() : ep);
  }
  base::Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    uint32_t id = 0;
    if (!text.starts_with("node:")) return std::unexpected(base::NewError("bad endpoint"));
    auto digits = text.substr(5);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be a number that fits 32 bits: "node:", "node:7x" and "node:4294967296"
    // all fail here.
    if (ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(base::NewError("bad endpoint"));
    auto inner = inner_->ParseEndpoint(endpoint_of_(id));
    if (!inner) return std::unexpected(inner.error());
    return std::make_shared<NodeEndpoint>(id, *inner);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  bool SourceAuthenticated(const keys::PublicKey&, const wg::EndpointPtr&,
                           const wg::EndpointPtr&) override {
    return false;
  }

 private:
  std::shared_ptr<wg::Bind> inner_;
  std::function<std::string(uint32_t)> endpoint_of_;
  uint16_t port_;
};

}  // namespace

std::string NodeName(uint32_t id) { return "n" + std::to_string(id); }

std::shared_ptr<wg::Bind> NewNodeBind(wg::MemoryNetwork& net, uint32_t id) {
  // Node 7 gets the bind named "n7", and its peers reach it by parsing "mem:n7"; both sides must
  // use NodeName to meet.
  return NewNodeBind(net.NewBind(NodeName(id)), [](uint32_t n) { return "mem:" + NodeName(n); });
}

std::shared_ptr<wg::Bind> NewNodeBind(std::shared_ptr<wg::Bind> inner,
                                      std::function<std::string(uint32_t)> endpoint_of,
                                      uint16_t port) {
  return std::make_shared<NodeBind>(std::move(inner), std::move(endpoint_of), port);
}

std::vector<uint8_t> UDPPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                               uint16_t sport, uint16_t dport, std::string_view payload) {
  // 20 bytes of IPv4 header plus 8 of UDP. The length fields hold 16 bits, so the payload may be
  // at most 65507 bytes.
  size_t total = 28 + payload.size();
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The header checksum comes after the other header fields are set and while its own bytes are
  // still zero, as it covers all 20 bytes. Carries are folded back in: 0x1a2b3 becomes 0xa2b4,
  // stored inverted as 0x5d4b.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  // Bytes 26 and 27 stay zero, which in UDP over IPv4 means no checksum was computed.
  size_t ulen = 8 + payload.size();
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace zarkel::engine::testing

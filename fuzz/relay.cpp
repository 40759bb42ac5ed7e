// Relay messages as they arrive on the mesh socket, and the node endpoint
// and token texts. Input: one mode byte, then the message or the text.
#include "fuzz/fuzz.h"
#include "internal/relay/relay.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string_view rest = in.Rest();
  auto msg = fuzz::Bytes(rest);
  switch (mode % 4) {
    case 0:
      if (auto h = relay::DecodeHello(msg)) {
        auto again = relay::EncodeHello(h->node, h->token);
        if (!std::equal(again.begin(), again.end(), msg.begin(), msg.end())) __builtin_trap();
      }
      (void)relay::DecodeHelloAck(msg);
      break;
    case 1: {
      relay::DataHeader h = relay::ReadDataHeader(msg);
      if (h.ok && msg.size() < relay::kDataHeaderLen) __builtin_trap();
      (void)relay::DecodePunch(msg);
      break;
    }
    case 2:
      if (auto ep = relay::ParseEndpointString(rest)) {
        // Its own text reads back as the same node.
        auto again = relay::ParseEndpointString((*ep)->DstToString());
        if (!again || (*again)->NodeID() != (*ep)->NodeID()) __builtin_trap();
        (void)(*ep)->DstToBytes();
      }
      break;
    default:
      (void)relay::ParseToken(rest);
      if (auto a = relay::ParseAddrPort(rest)) (void)relay::EncodeHelloAck(*a);
      break;
  }
  return 0;
}

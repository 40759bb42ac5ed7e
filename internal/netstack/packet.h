// IPv4 packet surgery for the promiscuous stack: parsing, checksums, the
// address rewrite that lets lwIP terminate connections to any destination,
// and the few packets the adapter writes itself (resets, UDP replies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarkel::netstack {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// Addresses are kept in network byte order as they sit in the header.
struct IPv4View {
  size_t header_len = 0;
  size_t total_len = 0;  // from the header; never more than the buffer
  uint8_t proto = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  bool fragment = false;  // more-fragments set or a non-zero offset
  // Transport ports (network order) and TCP flags when the packet is an
  // unfragmented TCP or UDP segment with a whole header.
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t tcp_flags = 0;
  size_t transport_len = 0;  // total_len - header_len
};

// A well-formed IPv4 packet: version 4, header length and total length
// within the buffer, correct header checksum; for an unfragmented TCP or
// UDP packet also a whole transport header. Anything else: nullopt.
std::optional<IPv4View> ParseIPv4(std::span<const uint8_t> packet);

// Whether the TCP or UDP checksum of an unfragmented packet holds (a UDP
// checksum of zero means none).
bool TransportChecksumOK(std::span<const uint8_t> packet, const IPv4View& v);

// Replaces the source (or destination) address and port of a TCP or UDP
// packet, updating the IP and transport checksums incrementally, so a bad
// checksum stays bad. addr and port are in network order.
void RewriteSource(std::span<uint8_t> packet, const IPv4View& v, uint32_t addr, uint16_t port);
void RewriteDestination(std::span<uint8_t> packet, const IPv4View& v, uint32_t addr, uint16_t port);

// Replaces the source (or destination) address only. Also valid for the
// first fragment of a datagram (its transport checksum covers the whole
// datagram); later fragments carry no transport header.
void RewriteAddress(std::span<uint8_t> packet, const IPv4View& v, bool source, uint32_t addr);

// The reset answering the TCP segment `v` (RFC 793: to a segment with ACK,
// a reset with that sequence; otherwise RST|ACK acknowledging it).
std::vector<uint8_t> TCPResetFor(std::span<const uint8_t> packet, const IPv4View& v);

// IPv4 packets carrying one UDP datagram from src to dst, fragmented so no
// packet exceeds mtu. Addresses and ports in network order.
std::vector<std::vector<uint8_t>> UDPPackets(uint32_t src, uint16_t sport, uint32_t dst,
                                             uint16_t dport, std::span<const uint8_t> payload,
                                             int mtu, uint16_t id);

// A TCP segment with no payload and no options (tests and the self-test).
std::vector<uint8_t> TCPSegment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window);

}  // namespace zarkel::netstack

/*
 * Builds the table that ties each traffic counter to the text name under which the test node's
 * status JSON prints it and the NAT tests look it up.
 */
#include "wgengine/magicsock/metrics.h"

namespace halvern::magicsock {

// The pointers lead to the live atomics, which can't be copied, so the list must not outlive this
// Metrics; the names are literals and stay valid.
std::vector<std::pair<std::string_view, const Counter*>> Metrics::Named() const {
  // Written out by hand: a counter added to the struct stays out of the status until it gets a row
  // here, and a renamed row breaks lookups by the old text.
  return {
      {"inboundPacketsIPv4Total", &inbound_packets.ipv4},
      {"inboundPacketsIPv6Total", &inbound_packets.ipv6},
      {"inboundPacketsZUZUTotal", &inbound_packets.zuzu},
      {"inboundPacketsPeerRelayIPv4Total", &inbound_packets.peer_relay_ipv4},
      {"inboundPacketsPeerRelayIPv6Total", &inbound_packets.peer_relay_ipv6},
      {"inboundBytesIPv4Total", &inbound_bytes.ipv4},
      {"inboundBytesIPv6Total", &inbound_bytes.ipv6},
      {"inboundBytesZUZUTotal", &inbound_bytes.zuzu},
      {"inboundBytesPeerRelayIPv4Total", &inbound_bytes.peer_relay_ipv4},
      {"inboundBytesPeerRelayIPv6Total", &inbound_bytes.peer_relay_ipv6},
      {"outboundPacketsIPv4Total", &outbound_packets.ipv4},
      {"outboundPacketsIPv6Total", &outbound_packets.ipv6},
      {"outboundPacketsZUZUTotal", &outbound_packets.zuzu},
      {"outboundPacketsPeerRelayIPv4Total", &outbound_packets.peer_relay_ipv4},
      {"outboundPacketsPeerRelayIPv6Total", &outbound_packets.peer_relay_ipv6},
      {"outboundBytesIPv4Total", &outbound_bytes.ipv4},
      {"outboundBytesIPv6Total", &outbound_bytes.ipv6},
      {"outboundBytesZUZUTotal", &outbound_bytes.zuzu},
      {"outboundBytesPeerRelayIPv4Total", &outbound_bytes.peer_relay_ipv4},
      {"outboundBytesPeerRelayIPv6Total", &outbound_bytes.peer_relay_ipv6},
      {"outboundPacketsDroppedErrors", &outbound_packets_dropped_errors},
  };
}

}  // namespace halvern::magicsock

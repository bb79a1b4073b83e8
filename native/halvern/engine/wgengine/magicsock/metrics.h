// File: wgengine/magicsock/metrics.h
//
// The magic socket's counters: traffic per path and direction, and the
// events of the data path.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::magicsock {

using Counter = std::atomic<int64_t>;

struct PathCounters {
  Counter ipv4, ipv6, zuzu, peer_relay_ipv4, peer_relay_ipv6;
};

struct Metrics {
  PathCounters inbound_packets, inbound_bytes, outbound_packets, outbound_bytes;
  Counter outbound_packets_dropped_errors;

  Counter send_data;
  Counter send_data_network_down;
  Counter send_udp_error;
  Counter send_peer_relay_error;
  Counter rebind_calls;
  Counter recv_udp_error_reachability;
  Counter recv_udp_error_unknown;

  // Every counter with its exported name.
  std::vector<std::pair<std::string_view, const Counter*>> Named() const;
};

}  // namespace halvern::magicsock

// File: wgengine/magicsock/metrics.h
//
// One magic socket's traffic counters: packets and bytes per path and
// direction, and packets lost to send errors.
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

  // Every counter with its exported name.
  std::vector<std::pair<std::string_view, const Counter*>> Named() const;
};

}  // namespace halvern::magicsock

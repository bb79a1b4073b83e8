/*
 * Exposes a socket's counters in a registry without copying them: each series is a function that
 * loads its counter when the page is exported. The traffic families are built in one loop over two
 * parallel arrays, and the send-error drops join a family shared through the registry.
 */
#include "wgengine/magicsock/user_metrics.h"

#include <utility>

namespace halvern::magicsock {
namespace {

// A value read from one of m's counters when exported.
std::shared_ptr<metrics::Var> Reader(const std::shared_ptr<const Metrics>& m, const Counter* c) {
  // c points into *m, so the closure holds m as well; the counter then outlives the socket for as
  // long as the registry keeps the reader.
  return std::make_shared<metrics::FuncVar>([m, c] { return metrics::FuncValue::Int64(c->load()); });
}

}  // namespace

void RegisterUserMetrics(usermetric::Registry& r, const std::shared_ptr<const Metrics>& m) {
  const std::pair<const char*, const char*> names[] = {
      {"corvaned_inbound_packets_total", "Counts the number of packets received from other peers"},
      {"corvaned_inbound_bytes_total", "Counts the number of bytes received from other peers"},
      {"corvaned_outbound_packets_total", "Counts the number of packets sent to other peers"},
      {"corvaned_outbound_bytes_total", "Counts the number of bytes sent to other peers"},
  };
  // Paired with names by index, so both arrays must keep the same order and length; a swap would
  // publish bytes under a packets name.
  const PathCounters* counters[] = {&m->inbound_packets, &m->inbound_bytes, &m->outbound_packets,
                                    &m->outbound_bytes};
  for (size_t i = 0; i < std::size(names); i++) {
    auto family = usermetric::NewMultiLabelMapWithRegistry<PathLabel>(r, names[i].first, "counter", names[i].second);
    const PathCounters& c = *counters[i];
    family->Set({"direct_ipv4"}, Reader(m, &c.ipv4));
    family->Set({"direct_ipv6"}, Reader(m, &c.ipv6));
    family->Set({"zuzu"}, Reader(m, &c.zuzu));
    family->Set({"peer_relay_ipv4"}, Reader(m, &c.peer_relay_ipv4));
    family->Set({"peer_relay_ipv6"}, Reader(m, &c.peer_relay_ipv6));
  }
  usermetric::DroppedPacketsOutbound(r)->Set({std::string(usermetric::kReasonError)},
                                             Reader(m, &m->outbound_packets_dropped_errors));
}

std::shared_ptr<usermetric::Gauge> NewHomeRegionGauge(usermetric::Registry& r) {
  return usermetric::NewGauge(r, "corvaned_home_zuzu_region_id", "ZUZU region ID of this node's home relay server");
}

}  // namespace halvern::magicsock

#include "wgengine/magicsock/client_metrics.h"

#include <string>

#include "wgengine/magicsock/lifetime_probe.h"

namespace halvern::magicsock {
namespace {

void PublishSum(const std::string& name, clientmetric::AggregateCounter* a) {
  clientmetric::NewCounterFunc(name, [a] { return a->Value(); });
}

// One aggregate per path of a direction and kind.
struct PathAggregates {
  clientmetric::AggregateCounter ipv4, ipv6, zuzu, peer_relay_ipv4, peer_relay_ipv6;

  void Register(PathCounters& c) {
    ipv4.Register(&c.ipv4);
    ipv6.Register(&c.ipv6);
    zuzu.Register(&c.zuzu);
    peer_relay_ipv4.Register(&c.peer_relay_ipv4);
    peer_relay_ipv6.Register(&c.peer_relay_ipv6);
  }
  void UnregisterAll() {
    for (auto* a : {&ipv4, &ipv6, &zuzu, &peer_relay_ipv4, &peer_relay_ipv6}) a->UnregisterAll();
  }
  // Publishes "<prefix>ipv4" and the others.
  void Publish(const std::string& prefix) {
    std::pair<const char*, clientmetric::AggregateCounter*> named[] = {
        {"ipv4", &ipv4}, {"ipv6", &ipv6}, {"zuzu", &zuzu}, {"peer_relay_ipv4", &peer_relay_ipv4},
        {"peer_relay_ipv6", &peer_relay_ipv6}};
    for (auto [suffix, a] : named) PublishSum(prefix + suffix, a);
  }
};

struct Aggregates {
  PathAggregates recv_data, recv_data_bytes, send_data, send_data_bytes;
  clientmetric::AggregateCounter send_udp, send_zuzu, send_peer_relay;

  Aggregates() {
    recv_data.Publish("magicsock_recv_data_");
    recv_data_bytes.Publish("magicsock_recv_data_bytes_");
    send_data.Publish("magicsock_send_data_");
    send_data_bytes.Publish("magicsock_send_data_bytes_");
    std::pair<const char*, clientmetric::AggregateCounter*> named[] = {
        {"magicsock_send_udp", &send_udp}, {"magicsock_send_zuzu", &send_zuzu},
        {"magicsock_send_peer_relay", &send_peer_relay}};
    for (auto [name, a] : named) PublishSum(name, a);
  }
};

Aggregates& Sums() {
  static Aggregates* a = new Aggregates;
  return *a;
}

}  // namespace

const ClientMetrics& Client() {
  static const ClientMetrics* m = [] {
    auto* m = new ClientMetrics{
#define HV_MAGICSOCK_GAUGE(field, name) clientmetric::NewGauge(name),
#define HV_MAGICSOCK_COUNTER(field, name) clientmetric::NewCounter(name),
        HV_MAGICSOCK_CLIENT_GAUGES(HV_MAGICSOCK_GAUGE) HV_MAGICSOCK_CLIENT_COUNTERS(HV_MAGICSOCK_COUNTER)
#undef HV_MAGICSOCK_GAUGE
#undef HV_MAGICSOCK_COUNTER
    };
    Sums();
    UDPLifetimeMetrics();
    return m;
  }();
  return *m;
}

void RegisterMetrics(Metrics& m) {
  Client();
  Aggregates& s = Sums();
  s.recv_data.Register(m.inbound_packets);
  s.recv_data_bytes.Register(m.inbound_bytes);
  s.send_data.Register(m.outbound_packets);
  s.send_data_bytes.Register(m.outbound_bytes);
  s.send_udp.Register(&m.outbound_packets.ipv4);
  s.send_udp.Register(&m.outbound_packets.ipv6);
  s.send_zuzu.Register(&m.outbound_packets.zuzu);
  s.send_peer_relay.Register(&m.outbound_packets.peer_relay_ipv4);
  s.send_peer_relay.Register(&m.outbound_packets.peer_relay_ipv6);
}

void DeregisterMetrics() {
  Aggregates& s = Sums();
  for (PathAggregates* p : {&s.recv_data, &s.recv_data_bytes, &s.send_data, &s.send_data_bytes}) p->UnregisterAll();
  for (auto* a : {&s.send_udp, &s.send_zuzu, &s.send_peer_relay}) a->UnregisterAll();
}

}  // namespace halvern::magicsock

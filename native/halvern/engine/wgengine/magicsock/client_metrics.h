// File: wgengine/magicsock/client_metrics.h
//
// The magic socket's process-wide client metrics: gauges and event counters
// published on first use, and the aggregate counters that sum the traffic
// counters of every socket in the process. A socket registers its traffic
// counters when it is made; closing any socket empties the aggregates.
#pragma once

#include "util/clientmetric/aggregate.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/metrics.h"

namespace halvern::magicsock {

// Each gauge and event counter once: member, exported name.
#define HV_MAGICSOCK_CLIENT_GAUGES(X)                   \
  X(netmap_num_peers, "magicsock_netmap_num_peers")     \
  X(num_zuzu_conns, "magicsock_num_zuzu_conns")         \
  X(max_peer_mtu_probed, "magicsock_max_peer_mtu_probed")

#define HV_MAGICSOCK_CLIENT_COUNTERS(X)                                                                          \
  X(rebind_calls, "magicsock_rebind_calls")                                                                      \
  X(restun_calls, "magicsock_restun_calls")                                                                      \
  X(update_endpoints, "magicsock_update_endpoints")                                                              \
  X(send_zuzu_queued, "magicsock_send_zuzu_queued")                                                              \
  X(send_zuzu_error_chan, "magicsock_send_zuzu_error_chan")                                                      \
  X(send_zuzu_error_closed, "magicsock_send_zuzu_error_closed")                                                  \
  X(send_zuzu_error_queue, "magicsock_send_zuzu_error_queue")                                                    \
  X(send_zuzu_dropped, "magicsock_send_zuzu_dropped")                                                            \
  X(send_udp_error, "magicsock_send_udp_error")                                                                  \
  X(send_peer_relay_error, "magicsock_send_peer_relay_error")                                                    \
  X(send_data, "magicsock_send_data")                                                                            \
  X(send_data_network_down, "magicsock_send_data_network_down")                                                  \
  X(send_zuzu_error, "magicsock_send_zuzu_error")                                                                \
  X(recv_udp_error_reachability, "magicsock_recv_udp_error_reachability")                                        \
  X(recv_udp_error_unknown, "magicsock_recv_udp_error_unknown")                                                  \
  X(disco_send_udp, "magicsock_disco_send_udp")                                                                  \
  X(disco_send_zuzu, "magicsock_disco_send_zuzu")                                                                \
  X(disco_sent_udp, "magicsock_disco_sent_udp")                                                                  \
  X(disco_sent_zuzu, "magicsock_disco_sent_zuzu")                                                                \
  X(disco_sent_ping, "magicsock_disco_sent_ping")                                                                \
  X(disco_sent_pong, "magicsock_disco_sent_pong")                                                                \
  X(disco_sent_callmemaybe, "magicsock_disco_sent_callmemaybe")                                                  \
  X(disco_sent_callmemaybevia, "magicsock_disco_sent_callmemaybevia")                                            \
  X(disco_sent_bind_udp_relay_endpoint, "magicsock_disco_sent_bind_udp_relay_endpoint")                          \
  X(disco_sent_bind_udp_relay_endpoint_answer, "magicsock_disco_sent_bind_udp_relay_endpoint_answer")            \
  X(disco_sent_alloc_udp_relay_endpoint_request, "magicsock_disco_sent_alloc_udp_relay_endpoint_request")        \
  X(disco_sent_alloc_udp_relay_endpoint_response, "magicsock_disco_sent_alloc_udp_relay_endpoint_response")      \
  X(disco_sent_peer_mtu_probes, "magicsock_disco_sent_peer_mtu_probes")                                          \
  X(disco_sent_peer_mtu_probe_bytes, "magicsock_disco_sent_peer_mtu_probe_bytes")                                \
  X(disco_local_alloc_udp_relay_endpoint_request, "magicsock_disco_local_alloc_udp_relay_endpoint_request")      \
  X(disco_local_alloc_udp_relay_endpoint_response, "magicsock_disco_local_alloc_udp_relay_endpoint_response")    \
  X(disco_recv_bad_peer, "magicsock_disco_recv_bad_peer")                                                        \
  X(disco_recv_bad_key, "magicsock_disco_recv_bad_key")                                                          \
  X(disco_recv_bad_parse, "magicsock_disco_recv_bad_parse")                                                      \
  X(disco_recv_udp, "magicsock_disco_recv_udp")                                                                  \
  X(disco_recv_zuzu, "magicsock_disco_recv_zuzu")                                                                \
  X(disco_recv_ping, "magicsock_disco_recv_ping")                                                                \
  X(disco_recv_pong, "magicsock_disco_recv_pong")                                                                \
  X(disco_recv_callmemaybe, "magicsock_disco_recv_callmemaybe")                                                  \
  X(disco_recv_callmemaybevia, "magicsock_disco_recv_callmemaybevia")                                            \
  X(disco_recv_callmemaybe_bad_node, "magicsock_disco_recv_callmemaybe_bad_node")                                \
  X(disco_recv_callmemaybevia_bad_node, "magicsock_disco_recv_callmemaybevia_bad_node")                          \
  X(disco_recv_callmemaybe_bad_disco, "magicsock_disco_recv_callmemaybe_bad_disco")                              \
  X(disco_recv_callmemaybevia_bad_disco, "magicsock_disco_recv_callmemaybevia_bad_disco")                        \
  X(disco_recv_bind_udp_relay_endpoint_challenge, "magicsock_disco_recv_bind_udp_relay_endpoint_challenge")      \
  X(disco_recv_alloc_udp_relay_endpoint_request, "magicsock_disco_recv_alloc_udp_relay_endpoint_request")        \
  X(disco_recv_alloc_udp_relay_endpoint_request_bad_disco,                                                       \
    "magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco")                                           \
  X(disco_recv_alloc_udp_relay_endpoint_response_bad_disco,                                                      \
    "magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco")                                          \
  X(disco_recv_alloc_udp_relay_endpoint_response, "magicsock_disco_recv_alloc_udp_relay_endpoint_response")      \
  X(disco_recv_zuzu_peer_not_here, "magicsock_disco_recv_zuzu_peer_not_here")                                    \
  X(disco_recv_zuzu_peer_gone_unknown, "magicsock_disco_recv_zuzu_peer_gone_unknown")                            \
  X(zuzu_home_change, "zuzu_home_change")                                                                        \
  X(zuzu_home_no_change_no_control, "zuzu_home_no_change_no_control")                                            \
  X(zuzu_home_fallback, "zuzu_home_fallback")                                                                    \
  X(zuzu_stale_cleaned, "zuzu_stale_cleaned")                                                                    \
  X(disco_recv_bpf_ipv4, "magicsock_disco_recv_bpf_ipv4")                                                        \
  X(disco_recv_bpf_ipv6, "magicsock_disco_recv_bpf_ipv6")                                                        \
  X(qvmp_disco_key_advertisement_received, "magicsock_qvmp_disco_key_advertisement_received")                    \
  X(qvmp_disco_key_advertisement_applied, "magicsock_qvmp_disco_key_advertisement_applied")                      \
  X(qvmp_disco_key_advertisement_unchanged, "magicsock_qvmp_disco_key_advertisement_unchanged")                  \
  X(qvmp_disco_key_advertisement_sent, "magicsock_qvmp_disco_key_advertisement_sent")                            \
  X(qvmp_disco_key_advertisement_error, "magicsock_qvmp_disco_key_advertisement_error")                          \
  X(cached_peer_contact_zuzu, "magicsock_cached_peer_contact_zuzu")                                              \
  X(cached_peer_contact_direct, "magicsock_cached_peer_contact_direct")

struct ClientMetrics {
#define HV_MAGICSOCK_METRIC_FIELD(field, name) clientmetric::Metric* field;
  HV_MAGICSOCK_CLIENT_GAUGES(HV_MAGICSOCK_METRIC_FIELD)
  HV_MAGICSOCK_CLIENT_COUNTERS(HV_MAGICSOCK_METRIC_FIELD)
#undef HV_MAGICSOCK_METRIC_FIELD
};

// The package's gauges and counters in the process-wide registry, with the
// aggregate counters, published on the first call.
const ClientMetrics& Client();

// Adds a socket's traffic counters (resetting them) to the aggregates of
// their path and direction, and its outbound packet counters to the sums per
// kind of path ("magicsock_send_udp", "_zuzu", "_peer_relay"). m must stay
// alive until DeregisterMetrics.
void RegisterMetrics(Metrics& m);
// Empties every aggregate, whichever socket registered into it.
void DeregisterMetrics();

}  // namespace halvern::magicsock

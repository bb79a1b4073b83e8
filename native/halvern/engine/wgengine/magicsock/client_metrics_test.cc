#include "wgengine/magicsock/client_metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "wgengine/magicsock/conn_test_util.h"

namespace halvern::magicsock {
namespace {

int64_t ValueOf(const std::string& name) {
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  ADD_FAILURE() << name << " not published";
  return -1;
}

TEST(ClientMetricsTest, EveryNameIsPublished) {
  Client();
  std::istringstream names(R"(
    magicsock_netmap_num_peers magicsock_num_zuzu_conns magicsock_max_peer_mtu_probed
    magicsock_rebind_calls magicsock_restun_calls magicsock_update_endpoints magicsock_send_zuzu_queued
    magicsock_send_zuzu_error_chan magicsock_send_zuzu_error_closed magicsock_send_zuzu_error_queue
    magicsock_send_zuzu_dropped magicsock_send_udp_error magicsock_send_peer_relay_error magicsock_send_data
    magicsock_send_data_network_down magicsock_send_zuzu_error magicsock_recv_udp_error_reachability
    magicsock_recv_udp_error_unknown magicsock_disco_send_udp magicsock_disco_send_zuzu magicsock_disco_sent_udp
    magicsock_disco_sent_zuzu magicsock_disco_sent_ping magicsock_disco_sent_pong magicsock_disco_sent_callmemaybe
    magicsock_disco_sent_callmemaybevia magicsock_disco_sent_bind_udp_relay_endpoint
    magicsock_disco_sent_bind_udp_relay_endpoint_answer magicsock_disco_sent_alloc_udp_relay_endpoint_request
    magicsock_disco_sent_alloc_udp_relay_endpoint_response magicsock_disco_sent_peer_mtu_probes
    magicsock_disco_sent_peer_mtu_probe_bytes magicsock_disco_local_alloc_udp_relay_endpoint_request
    magicsock_disco_local_alloc_udp_relay_endpoint_response magicsock_disco_recv_bad_peer
    magicsock_disco_recv_bad_key magicsock_disco_recv_bad_parse magicsock_disco_recv_udp magicsock_disco_recv_zuzu
    magicsock_disco_recv_ping magicsock_disco_recv_pong magicsock_disco_recv_callmemaybe
    magicsock_disco_recv_callmemaybevia magicsock_disco_recv_callmemaybe_bad_node
    magicsock_disco_recv_callmemaybevia_bad_node magicsock_disco_recv_callmemaybe_bad_disco
    magicsock_disco_recv_callmemaybevia_bad_disco magicsock_disco_recv_bind_udp_relay_endpoint_challenge
    magicsock_disco_recv_alloc_udp_relay_endpoint_request
    magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco
    magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco
    magicsock_disco_recv_alloc_udp_relay_endpoint_response magicsock_disco_recv_zuzu_peer_not_here
    magicsock_disco_recv_zuzu_peer_gone_unknown zuzu_home_change zuzu_home_no_change_no_control zuzu_home_fallback
    zuzu_stale_cleaned magicsock_disco_recv_bpf_ipv4 magicsock_disco_recv_bpf_ipv6
    magicsock_qvmp_disco_key_advertisement_received magicsock_qvmp_disco_key_advertisement_applied
    magicsock_qvmp_disco_key_advertisement_unchanged magicsock_qvmp_disco_key_advertisement_sent
    magicsock_qvmp_disco_key_advertisement_error magicsock_cached_peer_contact_zuzu
    magicsock_cached_peer_contact_direct
    magicsock_recv_data_ipv4 magicsock_recv_data_ipv6 magicsock_recv_data_zuzu magicsock_recv_data_peer_relay_ipv4
    magicsock_recv_data_peer_relay_ipv6 magicsock_recv_data_bytes_ipv4 magicsock_recv_data_bytes_ipv6
    magicsock_recv_data_bytes_zuzu magicsock_recv_data_bytes_peer_relay_ipv4 magicsock_recv_data_bytes_peer_relay_ipv6
    magicsock_send_data_ipv4 magicsock_send_data_ipv6 magicsock_send_data_zuzu magicsock_send_data_peer_relay_ipv4
    magicsock_send_data_peer_relay_ipv6 magicsock_send_data_bytes_ipv4 magicsock_send_data_bytes_ipv6
    magicsock_send_data_bytes_zuzu magicsock_send_data_bytes_peer_relay_ipv4 magicsock_send_data_bytes_peer_relay_ipv6
    magicsock_send_udp magicsock_send_zuzu magicsock_send_peer_relay)");
  for (std::string name; names >> name;) EXPECT_TRUE(clientmetric::HasPublished(name)) << name;
}

// The aggregates add up every open socket's traffic; closing a socket
// empties them.
TEST(ClientMetricsTest, AggregatesSumSockets) {
  auto bus = eventbus::Bus::New();
  auto a = *Conn::New(testutil::LoopbackOptions(bus));
  auto b = *Conn::New(testutil::LoopbackOptions(bus));
  std::vector<uint8_t> buf(8 + 32);
  std::span<const uint8_t> bufs[] = {buf, buf};
  int i = 0;
  for (auto& c : {a, b}) {
    auto k = key::NewNode().Public();
    std::vector<corvcfg::NodeView> peers = {testutil::Node(++i, k, true)};
    c->SetNetworkMap({}, peers);
    c->SetBestAddrForTesting(k, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
    ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(k), 8));
  }
  EXPECT_EQ(ValueOf("magicsock_send_data_ipv4"), 4);
  EXPECT_EQ(ValueOf("magicsock_send_data_bytes_ipv4"), 4 * 32);
  EXPECT_EQ(ValueOf("magicsock_send_udp"), 4);
  EXPECT_EQ(ValueOf("magicsock_send_zuzu"), 0);
  a->Close();
  EXPECT_EQ(ValueOf("magicsock_send_udp"), 0);
  EXPECT_EQ(b->metrics().outbound_packets.ipv4.load(), 2) << "the socket keeps its own counts";
  b->Close();
}

}  // namespace
}  // namespace halvern::magicsock

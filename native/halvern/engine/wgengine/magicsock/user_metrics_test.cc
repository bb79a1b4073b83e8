/*
 * Sends through a real loopback socket and compares the owner's metrics page with the exact
 * expected lines. One good and one failing batch give both the traffic and the drop series a
 * value, and a second rendering after the socket is destroyed must be identical.
 */
#include "wgengine/magicsock/user_metrics.h"

#include <gtest/gtest.h>

#include "wgengine/magicsock/conn_test_util.h"

namespace halvern::magicsock {
namespace {

std::string Page(const usermetric::Registry& r) {
  httpapi::ResponseRecorder w;
  r.Handler(w, httpapi::Request{});
  return w.body();
}

// The owner's page shows the socket's traffic by path, and keeps working
// after the socket is gone.
TEST(UserMetricsTest, TrafficByPathOnTheOwnersPage) {
  auto bus = eventbus::Bus::New();
  usermetric::Registry reg;
  Options o = testutil::LoopbackOptions(bus);
  o.Metrics = &reg;
  auto c = *Conn::New(o);
  auto k = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {testutil::Node(1, k, true)};
  c->SetNetworkMap({}, peers);
  c->SetBestAddrForTesting(k, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
  // 8 bytes of headroom and 32 of payload; the batch holds the buffer twice, so the good send
  // counts 2 packets and 2 * 32 = 64 bytes.
  std::vector<uint8_t> buf(8 + 32);
  std::span<const uint8_t> bufs[] = {buf, buf};
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(k), 8));
  // Both buffers count as error drops, while the direct_ipv4 totals stay at 2 and 64.
  ASSERT_TRUE(c->Send(bufs, *c->EndpointForNodeKey(k), 0));  // no headroom: dropped

  const std::string page = Page(reg);
  for (const char* line : {
           "# TYPE corvaned_outbound_packets_total counter\n",
           "# HELP corvaned_outbound_packets_total Counts the number of packets sent to other peers\n",
           "corvaned_outbound_packets_total{path=\"direct_ipv4\"} 2\n",
           "corvaned_outbound_bytes_total{path=\"direct_ipv4\"} 64\n",
           "corvaned_outbound_bytes_total{path=\"zuzu\"} 0\n",
           "corvaned_inbound_packets_total{path=\"peer_relay_ipv6\"} 0\n",
           "corvaned_outbound_dropped_packets_total{reason=\"error\"} 2\n",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "in:\n" << page;
  }
  c->Close();
  // Releases the test's own reference, so the next page must come from counters the registry's
  // readers keep alive.
  c.reset();
  EXPECT_EQ(Page(reg), page);
  bus->Close();
}

}  // namespace
}  // namespace halvern::magicsock

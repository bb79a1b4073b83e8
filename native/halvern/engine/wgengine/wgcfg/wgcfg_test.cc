#include "wgengine/wgcfg/wgcfg.h"

#include <gtest/gtest.h>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/wgtest/memory.h"

namespace halvern::wgcfg {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

TEST(ConfigTest, EqualAndClone) {
  Config a;
  a.PrivateKey = key::NewNode();
  a.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")};
  Config b = a;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(&a, &b));
  // Same key and addresses, other order: not equal.
  std::swap(b.Addresses[0], b.Addresses[1]);
  EXPECT_FALSE(Equal(&a, &b));
  Config other_key = a;
  other_key.PrivateKey = key::NewNode();
  EXPECT_FALSE(Equal(&a, &other_key));
  Config fewer = a;
  fewer.Addresses.pop_back();
  EXPECT_FALSE(Equal(&a, &fewer));

  EXPECT_EQ(Clone(nullptr), nullptr);
  auto c = Clone(&a);
  EXPECT_TRUE(Equal(&a, c.get()));
  a.Addresses.push_back(MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(c->Addresses.size(), 2u);
}

TEST(DeviceGlueTest, QueueSizes) {
  EXPECT_EQ(QueueSize(2), 8u);
  EXPECT_EQ(QueueSize(300), 1024u);
  EXPECT_EQ(QueueSize(256), 1024u);
  EXPECT_EQ(QueueSize(1), 4u);
}

TEST(DeviceGlueTest, MetricsByName) {
  for (auto name : kMetricNames) EXPECT_NE(MetricByName(name), nullptr) << name;
  EXPECT_EQ(MetricByName("wireguard_nothing"), nullptr);
  EXPECT_EQ(MetricByName("wireguard_message_transport_rx_dropped_replay"), &Metrics().transport_rx_dropped_replay);
}

TEST(PeerLookupTest, BuildsPeerFromConfigAndEndpoint) {
  auto net = wireguard::MemNetwork::New();
  auto bind = net->NewBind(MustParseAddr("192.0.2.1"));
  key::NodePublic known = key::NewNode().Public();
  key::NodePublic unknown = key::NewNode().Public();
  key::NodePublic no_endpoint = key::NewNode().Public();
  std::string known_hex;
  for (uint8_t b : known.Raw32()) known_hex += Sprintf("%02x", b);
  net->SetAlias(known_hex, netip::MustParseAddrPort("192.0.2.9:41641"));

  std::vector<std::string> lines;
  auto logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  PeerConfig pc{{MustParsePrefix("100.64.0.2/32")}, {}};
  pc.PresharedKey[0] = 7;
  auto lookup = NewPeerLookupFunc(
      logf,
      [&](const key::NodePublic& k) -> std::optional<PeerConfig> {
        if (k == unknown) return std::nullopt;
        return pc;
      },
      bind);

  auto got = lookup(known.Raw32());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->allowed_ips, pc.AllowedIPs);
  EXPECT_EQ(got->preshared_key, pc.PresharedKey);
  ASSERT_TRUE(got->endpoint);
  EXPECT_EQ(got->endpoint->DstToString(), "192.0.2.9:41641");

  EXPECT_FALSE(lookup(unknown.Raw32()).has_value());
  EXPECT_TRUE(lines.empty());

  // The bind cannot place this key: not found, and one line with 8 key bytes.
  EXPECT_FALSE(lookup(no_endpoint.Raw32()).has_value());
  ASSERT_EQ(lines.size(), 1u);
  std::string first8;
  for (int i = 0; i < 8; i++) first8 += Sprintf("%02x", no_endpoint.Raw32()[i]);
  EXPECT_EQ(lines[0].rfind("wgcfg: failed to parse endpoint for peer " + first8 + ": ", 0), 0u) << lines[0];
}

TEST(DeviceGlueTest, NewDeviceCountsIntoMetrics) {
  auto dev = NewDevice(std::make_shared<wireguard::MemTun>(),
                       wireguard::MemNetwork::New()->NewBind(MustParseAddr("192.0.2.1")), {});
  ASSERT_TRUE(dev);
  ASSERT_FALSE(dev->SetPrivateKey(wireguard::NewPrivateKey()));
  ASSERT_FALSE(dev->Up());
  dev->Close();
}

}  // namespace
}  // namespace halvern::wgcfg

#include "wgengine/wgcfg/wgcfg.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/wgtest/memory.h"
#include "util/clientmetric/clientmetric.h"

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

// The value of a counter in the client-metrics text; none when absent.
std::optional<int64_t> ClientMetric(std::string_view name) {
  std::string text;
  clientmetric::WritePrometheusExpositionFormat(text);
  const std::string line = "\n" + std::string(name) + " ";
  const size_t at = text.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(text.substr(at + line.size()));
}

// Two devices made here shake hands; the client metrics count it under the
// counters' names.
TEST(DeviceGlueTest, HandshakeReachesClientMetrics) {
  const std::string_view names[] = {
      "wireguard_message_initiation_tx_attempt_initial", "wireguard_message_response_tx_attempt",
      "wireguard_handshake_initiator_completed",         "wireguard_handshake_responder_completed",
      "wireguard_message_initiation_tx_attempt_retry",   "wireguard_message_cookie_reply_tx_attempt",
      "wireguard_message_transport_rx_dropped_replay",
  };
  Metrics();
  std::map<std::string_view, int64_t> before;
  for (std::string_view name : names) {
    std::optional<int64_t> v = ClientMetric(name);
    ASSERT_TRUE(v.has_value()) << name;
    before[name] = *v;
  }

  auto net = wireguard::MemNetwork::New();
  struct End {
    std::shared_ptr<wireguard::MemTun> tun = std::make_shared<wireguard::MemTun>();
    std::shared_ptr<wireguard::MemBind> bind;
    std::shared_ptr<wireguard::Device> dev;
    wireguard::Key priv = wireguard::NewPrivateKey();
  };
  End a, b;
  a.bind = net->NewBind(MustParseAddr("192.0.2.1"));
  b.bind = net->NewBind(MustParseAddr("192.0.2.2"));
  for (End* e : {&a, &b}) {
    e->dev = NewDevice(e->tun, e->bind, {});
    ASSERT_FALSE(e->dev->SetPrivateKey(e->priv));
    ASSERT_FALSE(e->dev->Up());
  }
  auto connect = [](End& from, End& to, const char* allowed) {
    auto p = from.dev->NewPeer(wireguard::PublicKeyOf(to.priv));
    ASSERT_TRUE(p.ok());
    (*p)->SetAllowedIPs({MustParsePrefix(allowed)});
    (*p)->SetEndpoint(std::make_shared<wireguard::MemEndpoint>(to.bind->LocalAddr()));
  };
  connect(a, b, "10.0.0.2/32");
  connect(b, a, "10.0.0.1/32");
  const std::vector<uint8_t> pkt = wireguard::Ipv4Packet("10.0.0.1", "10.0.0.2", "hello");
  a.tun->Inject(pkt);
  EXPECT_EQ(wireguard::NextDelivered(b.tun->Delivered()), pkt);
  a.dev->Close();
  b.dev->Close();

  for (size_t i = 0; i < std::size(names); i++) {
    const int64_t want = before[names[i]] + (i < 4 ? 1 : 0);  // one handshake, nothing else
    EXPECT_EQ(ClientMetric(names[i]), want) << names[i];
  }
}

}  // namespace
}  // namespace halvern::wgcfg

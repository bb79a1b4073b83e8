// Binding the sockets: through a test listener, the port announcement, the
// health of the IPv4 bind and the relay-only knob.
#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "health/warnings.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Loopback UDP sockets made on request, or a refusal for every port.
class LoopbackListener final : public nettype::PacketListener {
 public:
  explicit LoopbackListener(bool refuse) : refuse_(refuse) {}
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context&, std::string_view network,
                                                         std::string_view address) override {
    if (refuse_) return Errorf("refused %s %s", network, address);
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(address));
    const auto port = uint16_t(std::stoi(hp.second));
    auto ip = netip::MustParseAddr(network == "udp6" ? "::1" : "127.0.0.1");
    return netio::ListenUDP(netip::AddrPort(ip, port));
  }

 private:
  const bool refuse_;
};

class BindTest : public ::testing::Test {
 protected:
  void TearDown() override { bus_->Close(); }
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
};

TEST_F(BindTest, RefusedIPv4BindFailsAndMarksHealth) {
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(true);
  o.HealthTracker = health::NewTracker(bus_);
  auto c = Conn::New(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "magicsock: Rebind IPv4 failed: failed to bind any ports (tried [0])");
  EXPECT_TRUE(o.HealthTracker.IsUnhealthy(health::NoUDP4BindWarnable()));
}

TEST_F(BindTest, ListenerSocketsCarryTrafficAndAnnounceTheirPorts) {
  auto sub = eventbus::Subscribe<router::PortUpdate>(bus_->Client("router"));
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(false);
  o.HealthTracker = health::NewTracker(bus_);
  auto c = *Conn::New(o);
  EXPECT_FALSE(o.HealthTracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  router::PortUpdate v6 = sub->Events().Recv(), v4 = sub->Events().Recv();
  EXPECT_EQ(v6.EndpointNetwork, "udp6");
  EXPECT_EQ(v4.EndpointNetwork, "udp4");
  EXPECT_EQ(v4.UDPPort, c->LocalPort());
  ASSERT_NE(c->LocalPort(), 0);
  EXPECT_TRUE(Is(c->DontFragment4ForTesting().error(), ErrUnsupportedConnType()));

  c->SetPrivateKey(key::NewNode());
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {testutil::Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  auto opened = *c->Bind()->Open(0);
  auto other = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  c->SetBestAddrForTesting(peer, EpAddr{other->LocalAddr().ip, {}});

  // Out: the 8 bytes of headroom are left off.
  std::vector<uint8_t> out(8 + 32, 0);
  out[8] = 4;
  std::span<const uint8_t> bufs[] = {out};
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(peer), 8));
  std::vector<uint8_t> got(100);
  netip::AddrPort from;
  auto n = other->ReadFrom(got, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 32u);
  EXPECT_EQ(from.port(), c->LocalPort());

  // In: resolved to the peer by its path.
  ASSERT_TRUE(other->WriteTo(std::span(got.data(), *n), from).ok());
  std::vector<uint8_t> buf(65536);
  wireguard::RecvPacket p{buf.data(), buf.size()};
  auto r = opened.receive[0]({&p, 1});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(p.size, 32u);
  EXPECT_EQ(p.endpoint.get(), c->EndpointForNodeKey(peer).get());

  c->Bind()->Close();
  c->Close();
}

TEST_F(BindTest, RelayOnlyKnobBindsNoPort) {
  auto sub = eventbus::Subscribe<router::PortUpdate>(bus_->Client("router"));
  envknob::Setenv("QV_DEBUG_ALWAYS_USE_ZUZU", "true");
  Options o = testutil::LoopbackOptions(bus_);
  o.HealthTracker = health::NewTracker(bus_);
  o.HealthTracker.SetUDP4Unbound(true);
  auto c = Conn::New(o);
  envknob::Setenv("QV_DEBUG_ALWAYS_USE_ZUZU", "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->LocalPort(), 0);
  EXPECT_TRUE(o.HealthTracker.IsUnhealthy(health::NoUDP4BindWarnable())) << "the tracker is not told";

  // Nothing was announced: the first event is one published after.
  auto pub = eventbus::Publish<router::PortUpdate>(bus_->Client("marker"));
  pub->Publish({1, "marker"});
  EXPECT_EQ(sub->Events().Recv().EndpointNetwork, "marker");
  (*c)->Close();
}

}  // namespace
}  // namespace halvern::magicsock

// Binding the sockets: through a test listener, the port announcement, the
// health of the IPv4 bind and of the receive functions, and the relay-only
// knob.
#include <gtest/gtest.h>

#include <algorithm>

#include "envknob/envknob.h"
#include "health/warnings.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Loopback UDP sockets made on request, or a refusal for every port.
class LoopbackListener final : public nettype::PacketListener {
 public:
  // With refuse set, each ListenPacket call fails, whatever the network or port.
  explicit LoopbackListener(bool refuse) : refuse_(refuse) {}
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context&, std::string_view network,
                                                         std::string_view address) override {
    if (refuse_) return Errorf("refused %s %s", network, address);
    HV_ASSIGN_OR_RETURN(auto hp, netio::SplitHostPort(address));
    const auto port = uint16_t(std::stoi(hp.second));
    // Only the port of address is used; the network picks the loopback address, so the IPv6 socket
    // listens on ::1 and anything else on 127.0.0.1.
    auto ip = netip::MustParseAddr(network == "udp6" ? "::1" : "127.0.0.1");
    return netio::ListenUDP(netip::AddrPort(ip, port));
  }

 private:
  const bool refuse_;
};

// One bus serves the Conn, the health tracker and the subscribers of a test. It is closed in
// TearDown, after the test body has closed the Conn it made.
class BindTest : public ::testing::Test {
 protected:
  void TearDown() override { bus_->Close(); }
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
};

// The refusal has to show up twice: as the error from New, which lists the ports tried (just 0
// here), and as a warning on the tracker.
TEST_F(BindTest, RefusedIPv4BindFailsAndMarksHealth) {
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(true);
  o.HealthTracker = health::NewTracker(bus_);
  auto c = Conn::New(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "magicsock: Rebind IPv4 failed: failed to bind any ports (tried [0])");
  EXPECT_TRUE(o.HealthTracker.IsUnhealthy(health::NoUDP4BindWarnable()));
}

// A socket that could not bind leaves the other sockets' counters in the
// process-wide sums.
TEST_F(BindTest, FailedSocketLeavesTheSumsAlone) {
  auto c = *Conn::New(testutil::LoopbackOptions(bus_));
  auto k = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {testutil::Node(1, k, true)};
  c->SetNetworkMap({}, peers);
  // Setting the path by hand lets Send go straight to UDP without any path discovery. Nothing has
  // to listen on port 9, as only the send is counted.
  c->SetBestAddrForTesting(k, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
  std::vector<uint8_t> buf(8 + 32);
  std::span<const uint8_t> bufs[] = {buf};
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(k), 8));
  // Looks the counter up by name on each call; -1 tells a metric that is missing from one that is
  // still zero.
  auto sent = [] {
    for (clientmetric::Metric* m : *clientmetric::Metrics()) {
      if (m->Name() == "magicsock_send_udp") return m->Value();
    }
    return int64_t(-1);
  };
  EXPECT_EQ(sent(), 1);
  Options refused = testutil::LoopbackOptions(bus_);
  refused.TestOnlyPacketListener = std::make_shared<LoopbackListener>(true);
  ASSERT_FALSE(Conn::New(refused).ok());
  // The count of 1 belongs to the first Conn, which is still open. The failed one must neither
  // reset the sum nor take anything out of it.
  EXPECT_EQ(sent(), 1);
  c->Close();
}

TEST_F(BindTest, ListenerSocketsCarryTrafficAndAnnounceTheirPorts) {
  // Subscribed before New, which publishes the ports while it binds; a later subscriber would miss
  // them.
  auto sub = eventbus::Subscribe<router::PortUpdate>(bus_->Client("router"));
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(false);
  o.HealthTracker = health::NewTracker(bus_);
  auto c = *Conn::New(o);
  EXPECT_FALSE(o.HealthTracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  // The IPv6 socket is bound first, so its event comes first. The two values are received in
  // declaration order.
  router::PortUpdate v6 = sub->Events().Recv(), v4 = sub->Events().Recv();
  EXPECT_EQ(v6.EndpointNetwork, "udp6");
  EXPECT_EQ(v4.EndpointNetwork, "udp4");
  EXPECT_EQ(v4.UDPPort, c->LocalPort());
  ASSERT_NE(c->LocalPort(), 0);
  // A socket from a test listener is not of a type whose do-not-fragment option can be read.
  EXPECT_TRUE(Is(c->DontFragment4ForTesting().error(), ErrUnsupportedConnType()));

  c->SetPrivateKey(key::NewNode());
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {testutil::Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  auto opened = *c->Bind()->Open(0);
  auto other = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  // This socket plays the peer. Having its address as the peer's path both steers Send to it and
  // lets a datagram coming back from it be matched to the peer.
  c->SetBestAddrForTesting(peer, EpAddr{other->LocalAddr().ip, {}});

  // Out: the 8 bytes of headroom are left off.
  std::vector<uint8_t> out(8 + 32, 0);
  // Index 8 is the first byte that goes on the wire.
  out[8] = 4;
  std::span<const uint8_t> bufs[] = {out};
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(peer), 8));
  std::vector<uint8_t> got(100);
  netip::AddrPort from;
  auto n = other->ReadFrom(got, &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 32u);
  // The packet must leave from the announced port, since that is where the peer will answer.
  EXPECT_EQ(from.port(), c->LocalPort());

  // In: resolved to the peer by its path.
  ASSERT_TRUE(other->WriteTo(std::span(got.data(), *n), from).ok());
  std::vector<uint8_t> buf(65536);
  wireguard::RecvPacket p{buf.data(), buf.size()};
  auto r = opened.receive[0]({&p, 1});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(p.size, 32u);
  // The very same endpoint object is expected, not just an equal one.
  EXPECT_EQ(p.endpoint.get(), c->EndpointForNodeKey(peer).get());

  c->Bind()->Close();
  c->Close();
}

// Each call of a receive function, the relay's too, counts for the health
// tracker's self-check; a minute without one is reported.
TEST_F(BindTest, ReceiveCallsCountForTheHealthSelfCheck) {
  auto clock = qvtime::FakeClock::New();
  health::Tracker tracker = health::NewTracker(bus_, clock);
  tracker.SetMagicSockZUZUHome(1, false);
  tracker.SetZUZURegionConnectedState(1, true);
  tracker.SetZUZUMap({{1, "Frankfurt"}});
  tracker.SetIPNState("Running", true);
  // Runs exactly one self-check interval. The map response and the relay frame are noted one
  // second before its end, so they are fresh when the check runs and only the receive calls can be
  // stale.
  auto self_check = [&] {
    clock->Advance(health::kSelfCheckInterval - kSecond);
    tracker.GotStreamedMapResponse();
    tracker.NoteZUZURegionReceivedFrame(1);
    clock->Advance(kSecond);
    return tracker.IsUnhealthy(health::MagicsockReceiveFuncWarnable());
  };

  auto sub = eventbus::Subscribe<router::PortUpdate>(bus_->Client("router"));
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(false);
  o.HealthTracker = tracker;
  auto c = *Conn::New(o);
  // The first event is the IPv6 one; LocalPort gives just the IPv4 port.
  const uint16_t port6 = sub->Events().Recv().UDPPort;
  c->SetPrivateKey(key::NewNode());
  auto opened = *c->Bind()->Open(0);

  std::vector<uint8_t> wg(32);
  wg[0] = 4;  // a transport message
  std::vector<uint8_t> buf(65536);
  // receive[0] reads the IPv4 socket and receive[1] the IPv6 one. A datagram is sent to each
  // before the call so that the call has something to return.
  for (auto [i, to] : {std::pair{0, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), c->LocalPort())},
                       std::pair{1, netip::AddrPort(netip::MustParseAddr("::1"), port6)}}) {
    auto sender = *netio::ListenUDP(netip::AddrPort(to.addr().Is4() ? netip::MustParseAddr("127.0.0.1")
                                                                     : netip::MustParseAddr("::1"),
                                                    0));
    ASSERT_TRUE(sender->WriteTo(wg, to).ok());
    wireguard::RecvPacket p{buf.data(), buf.size()};
    ASSERT_TRUE(opened.receive[i]({&p, 1}).ok()) << i;
  }
  c->Bind()->Close();
  // receive[2] is the relay's function. With the bind closed it fails at once instead of waiting
  // for a packet, and a failed call counts as much as a successful one.
  EXPECT_FALSE(opened.receive[2]({}).ok());
  // The three calls above fall in the first interval. The second passes without a call, so the
  // same helper now reports the warning.
  EXPECT_FALSE(self_check()) << "every function was called";
  EXPECT_TRUE(self_check()) << "none was called since";
  c->Close();
}

TEST_F(BindTest, RelayOnlyKnobBindsNoPort) {
  auto sub = eventbus::Subscribe<router::PortUpdate>(bus_->Client("router"));
  // Has to be set before New, and is cleared straight after so that later tests in the process
  // bind normally.
  envknob::Setenv("QV_DEBUG_ALWAYS_USE_ZUZU", "true");
  Options o = testutil::LoopbackOptions(bus_);
  o.HealthTracker = health::NewTracker(bus_);
  // The warning is raised by hand beforehand. Finding it still there after New shows that skipping
  // the bind does not report success to the tracker.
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

// Sockets that take no do-not-fragment option: switching path-MTU
// discovery on leaves no socket with it, so the switch is rolled back.
TEST_F(BindTest, PathMTUDiscoveryRollsBackWhenNoSocketTakesTheOption) {
  std::vector<std::string> lines;
  Mutex mu;
  Options o = testutil::LoopbackOptions(bus_);
  o.TestOnlyPacketListener = std::make_shared<LoopbackListener>(false);
  // The callback takes mu because lines may be logged from other threads.
  o.Logf = logger::FromLines([&](std::string_view l) {
    MutexLock g(mu);
    lines.emplace_back(l);
  });
  auto knobs = std::make_shared<controlknobs::Knobs>();
  knobs->PeerMTUEnable = true;
  o.ControlKnobs = knobs;
  auto c = *Conn::New(o);  // applies the switch
  EXPECT_FALSE(c->PeerMTUEnabled());
  // Closed before mu is taken: a line logged during Close would otherwise wait for the lock held
  // here.
  c->Close();
  MutexLock g(mu);
  // Both families must be named with their own reason, which shows that each socket was tried
  // before the switch was undone.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[unexpected] magicsock: peermtu: updating peer MTU status to true failed (v4: unsupported "
                      "connection type, v6: unsupported connection type), disabling"),
            lines.end());
}

}  // namespace
}  // namespace halvern::magicsock

// Races of the desk relay path, for ThreadSanitizer: a relay connection
// closed while its reader waits in ReadFrom and the far end keeps sending,
// and the host's redial, which swaps only while the session is on the
// relay, against a TCP take-over and a direct migration of the same session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devnet/deskrelay/server.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_relay_transport.h"
#include "halvern/bridge/deskstream_host_relay_watch.h"
#include "halvern/bridge/deskstream_seal.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"
#include "net/netio/socket.h"
#include "qvtime/clock.h"

namespace halvern::bridge {
namespace {
namespace relay_race_test {

using std::chrono::milliseconds;

struct LoopbackRelay {
  deskrelay::Server server;
  netip::AddrPort at;
  std::shared_ptr<qvtime::Clock> clock = std::make_shared<qvtime::StdClock>();

  LoopbackRelay() {
    std::shared_ptr<netio::PacketConn> sock = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    at = sock->LocalAddr().ip;
    EXPECT_FALSE(server.Serve(sock));
  }
  ~LoopbackRelay() { server.Close(); }
  // Both ends of a ticket, paired; none (with a failure noted) when the
  // relay does not answer.
  using Ends = std::pair<std::shared_ptr<deskRelayPacketConn>, std::shared_ptr<deskRelayPacketConn>>;
  std::optional<Ends> Pair(const std::string& ticket) {
    const deskRelayKey key = deskRelayKey::random();
    auto host = deskRelayPacketConn::dial(at, kDeskRelayRoleHost, ticket,
                                          *deskRelaySeal::create(key, deskSealSide::host), clock);
    auto viewer = deskRelayPacketConn::dial(at, kDeskRelayRoleViewer, ticket,
                                            *deskRelaySeal::create(key, deskSealSide::viewer), clock);
    if (!host.ok() || !viewer.ok()) {
      ADD_FAILURE() << "dial: " << (host.ok() ? viewer.error() : host.error()).Message();
      return std::nullopt;
    }
    EXPECT_FALSE((*viewer)->WaitPaired(10 * kSecond));
    EXPECT_FALSE((*host)->WaitPaired(10 * kSecond));
    return Ends{*host, *viewer};
  }
};

// Sends as a video sender would, a little at a time: a flood would bury the
// relay's next registers in its socket buffer.
void Pace() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

TEST(DeskRelayRace, CloseWhileReadingAndReceiving) {
  LoopbackRelay relay;
  for (int round = 0; round < 20; round++) {
    std::optional<LoopbackRelay::Ends> ends = relay.Pair("close-" + std::to_string(round));
    if (!ends) return;
    auto [host, viewer] = *ends;
    std::atomic<bool> stop{false};
    std::atomic<int> read{0};
    std::thread sender([&, host = host] {
      const std::vector<uint8_t> rtp(1200, 0x5a);
      while (!stop) {
        (void)host->WriteTo(rtp, relay.at);
        Pace();
      }
    });
    std::thread reader([&, viewer = viewer] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        (void)viewer->SetReadDeadline(Time::Now().Add(milliseconds(20)));
        Result<size_t> n = viewer->ReadFrom(buf, nullptr);
        if (n.ok()) {
          read++;
        } else if (!Is(n.error(), netio::ErrTimeout())) {
          return;  // closed
        }
      }
    });
    ASSERT_TRUE(bridgetest::WaitUntil([&] { return read.load() > 0; })) << "round " << round;
    (void)viewer->Close();
    reader.join();  // the read returned once the connection closed
    stop = true;
    sender.join();
    (void)host->Close();
  }
}

// The host's redial of a session's relay connection, against a TCP take-over
// and a direct migration of the same session. The other two swap the moment
// the relay tells the viewer end of the new pairing, when the redial is
// about to swap too.
TEST(DeskRelayRace, RedialAgainstTCPTakeOverAndMigration) {
  LoopbackRelay relay;
  videotest::VideoEnvFixture fx;
  // The redial's waits for a pong and for pairing run on the bridge's clock.
  bridgetest::BridgeFixture fix([](BridgeOptions& o) { o.clock = std::make_shared<qvtime::StdClock>(); });
  auto h = std::make_shared<deskStreamHost>(connlimit::Limiter("desk-race"));
  deskSession session;
  session.id = 1;
  for (int round = 0; round < 30; round++) {
    std::optional<LoopbackRelay::Ends> a = relay.Pair("swap-" + std::to_string(round));
    if (!a) return;
    auto [first, viewer_end] = *a;
    auto s = std::make_shared<deskVideoSession>(1, netip::MustParseAddrPort("100.64.0.2:5000"), true);
    s->setPacketizer(newDeskPacketizer("h264", s->id, s->sequencer()));
    s->swapTransport(newDeskRelayTransport(fx.env, first));
    videotest::MigratingHost host(fx.env);
    auto tcp = std::make_shared<videotest::RecordingConn>();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      deskOutFrame f;
      f.data = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3});
      f.ext.IsKeyframe = true;
      while (!stop) {
        if (auto t = s->videoTransport()) (void)t->sendFrame(*s, f);
        Pace();
      }
    });
    std::shared_ptr<deskRelayPacketConn> redialed;
    std::vector<std::thread> ts;
    ts.emplace_back([&, old = first] { redialed = relayHostRedial(*fix.b, h, session, *s, *old); });
    std::atomic<bool> go{false};
    auto await_go = [&go] {
      while (!go) std::this_thread::yield();
    };
    ts.emplace_back([&, v = viewer_end] {
      EXPECT_FALSE(v->WaitPaired(10 * kSecond)) << "round " << round;
      go = true;
    });
    ts.emplace_back([&] {
      await_go();
      if (auto old = s->swapTransport(newDeskTCPTransport(fx.env, tcp))) (void)old->Close();
    });
    ts.emplace_back([&] {
      await_go();
      (void)migrateSessionToDirect(fx.env, *s, host);
    });
    for (std::thread& t : ts) t.join();
    stop = true;
    sender.join();
    // The take-over swaps unconditionally, so the relay is never what is left.
    EXPECT_NE(s->transportKind(), "udprelay") << "round " << round;
    if (redialed) {
      EXPECT_EQ(redialed->seal(), first->seal()) << "the session's counter goes on, never reused";
    }
    if (auto t = s->videoTransport()) (void)t->Close();
    (void)viewer_end->Close();
    // Every end has sent its close, the redial's among them whether it was
    // used or not, so the relay forgets the ticket.
    EXPECT_TRUE(bridgetest::WaitUntil([&] { return relay.server.Pairs() == 0; }))
        << "round " << round << (redialed ? ": redial swapped in" : ": redial not used");
  }
}

}  // namespace relay_race_test
}  // namespace
}  // namespace halvern::bridge

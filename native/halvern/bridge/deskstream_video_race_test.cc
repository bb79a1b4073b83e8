// Races of the host video path, for ThreadSanitizer: frames arriving while
// a session closes, transport swaps under a sending task, resends reading
// the buffer the sender fills, and two migrations of one session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"
#include "platform/rtp/annexb.h"

namespace halvern::bridge {
namespace {
namespace video_race_test {

// Builds a key frame of one NAL unit: 0x65 is the H.264 header byte of an IDR slice, and the
// filler 0x22 holds no zero, so no start code can show up inside it. The size grows by 1086 bytes
// per requested packet: for 3 it is 1 + 3258 = 3259 bytes.
deskOutFrame RaceFrame(size_t packets) {
  std::vector<uint8_t> nal(1 + 1086 * packets, 0x22);
  nal[0] = 0x65;
  auto au = std::make_shared<std::vector<uint8_t>>();
  rtp::AppendAnnexB(*au, nal);
  deskOutFrame f;
  f.data = au;
  f.ext.IsKeyframe = f.ext.IsRecoveryPoint = true;
  return f;
}

// The packetizer draws on the session's own sequencer, so a test can read from s->sequencer()
// where the numbering stands. It is set before the transport, so the session is complete before a
// thread sends on it.
std::shared_ptr<deskVideoSession> UDPSession(const deskVideoEnv& env, std::shared_ptr<netio::PacketConn> pc) {
  auto s = std::make_shared<deskVideoSession>(1, netip::MustParseAddrPort("100.64.0.2:5000"), true);
  s->setPacketizer(newDeskPacketizer("h264", s->id, s->sequencer()));
  s->swapTransport(newDeskUDPTransport(env, std::move(pc)));
  return s;
}

TEST(DeskVideoRace, SwapsUnderSendFrame) {
  videotest::VideoEnvFixture fx;
  auto pc = std::make_shared<videotest::RecordingPacketConn>();
  auto s = UDPSession(fx.env, pc);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const deskOutFrame f = RaceFrame(2);
    while (!stop) {
      // Fetched anew on each turn: the transport may be swapped out and closed between this fetch
      // and the send, which is the race under test.
      if (auto t = s->videoTransport()) (void)t->sendFrame(*s, f);  // a closed TCP transport fails cleanly
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Even turns install TCP, odd ones UDP, so turn 199 ends on UDP. Each TCP transport needs a
    // fresh connection because a RecordingConn stays closed; pc can be shared because its Close
    // does nothing.
    auto next = i % 2 ? newDeskUDPTransport(fx.env, pc)
                      : newDeskTCPTransport(fx.env, std::make_shared<videotest::RecordingConn>());
    if (auto old = s->swapTransport(next)) (void)old->Close();
  }
  // The last one installed is UDP: the sender goes on through it.
  EXPECT_TRUE(bridgetest::WaitUntil([&] { return !pc->sent().empty(); }));
  // The sender loops until it sees this flag, so join would hang if it came first.
  stop = true;
  sender.join();
}

TEST(DeskVideoRace, ResendReadsWhatTheSenderStores) {
  videotest::VideoEnvFixture fx;
  auto pc = std::make_shared<videotest::RecordingPacketConn>();
  auto s = UDPSession(fx.env, pc);
  // Takes one number to learn where the sequence stands; the frames' numbers follow it.
  const uint16_t first = s->sequencer()->Next().value;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) sendDeskFrame(fx.env, *pc, *s, RaceFrame(3));
  });
  std::thread resender([&] {
    for (int i = 0; i < 200; ++i) {
      std::vector<uint16_t> seqs;
      // A window of 16 numbers that slides by one per turn: first + 1 to first + 16, then first +
      // 2 to first + 17. The cast wraps 65536 to 0, as sequence numbers do.
      for (int j = 0; j < 16; ++j) seqs.push_back(uint16_t(first + 1 + i + j));
      sendDeskResend(fx.env, *pc, *s, seqs);
    }
  });
  sender.join();
  resender.join();
  // How requests split into hits and misses depends on scheduling, so only the sum is checked.
  EXPECT_GT(s->resent.load() + s->nackMisses.load(), 0u);
}

// Both threads find the session on TCP and a host that agrees to everything, so only the migration
// itself can keep the second from swapping too. The log line and the keyframe request must also
// happen once.
TEST(DeskVideoRace, TwoMigrationsSwapOnce) {
  videotest::VideoEnvFixture fx;
  auto s = std::make_shared<deskVideoSession>(1, netip::MustParseAddrPort("100.64.0.2:5000"), true);
  auto tcp = std::make_shared<videotest::RecordingConn>();
  s->swapTransport(newDeskTCPTransport(fx.env, tcp));
  videotest::MigratingHost host(fx.env);
  std::atomic<int> migrated{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      if (migrateSessionToDirect(fx.env, *s, host) == deskMigration::kMigrated) migrated.fetch_add(1);
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(migrated, 1);
  EXPECT_EQ(fx.Logged("video migrated tcp -> direct").size(), 1u);
  EXPECT_EQ(s->transportKind(), "udp");
  EXPECT_TRUE(tcp->closed());
  EXPECT_EQ(host.keyframes, 1);
}

TEST(DeskVideoRace, FramesWhileTheSessionCloses) {
  desktest::TwoBridges t;
  std::shared_ptr<Bridge> b = t.b.b;
  ASSERT_NE(b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
  std::shared_ptr<deskStreamHost> h = b->DeskHostForTest();
  // Keeps the far ends alive until the test ends, so a session's control connection doesn't lose
  // its peer midway.
  std::vector<std::shared_ptr<netio::Conn>> fars;
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    std::vector<uint8_t> au;
    rtp::AppendAnnexB(au, std::vector<uint8_t>{0x65, 1, 2, 3});
    for (int64_t i = 0; !stop; ++i) b->OnDeskFrame(au, Sprintf(R"({"k":true,"t":%d})", i * 33333));
  });
  for (int i = 0; i < 20; ++i) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    fars.push_back(far);
    // Each round uses its own name and stable id, so every session belongs to a different device.
    Result<DeskOpened> o = h->hooks->Open(DeskPeer{.name = Sprintf("node%d", i), .stable_id = Sprintf("n%d", i)},
                                          netip::MustParseAddrPort("127.0.0.1:5000"), deskCtlHello{.videoPort = 5000},
                                          std::make_shared<DeskCtlWriter>(near));
    ASSERT_TRUE(o.ok()) << o.error().Message();
    h->hooks->Close(o->session);
  }
  stop = true;
  capture.join();
  // Checked without waiting: Close must have removed its session by the time it returns.
  MutexLock l(h->mu);
  EXPECT_TRUE(h->sessions.empty());
}

}  // namespace video_race_test
}  // namespace
}  // namespace halvern::bridge

// Transport-wide feedback from the viewer's recording to the host's
// estimator: which packets are recorded, what "ctl.twcc" carries, the
// host's refusals of bad feedback, and the viewer's note of "ctl.rate".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/wire.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;

struct TWCCLine {
  std::string t;
  std::vector<uint8_t> fb;
};
constexpr auto kTWCCLineFields = wire::Fields(HV_WIRE_FIELD(TWCCLine, t), HV_WIRE_FIELD(TWCCLine, fb));
HV_WIRE_DEFINE(TWCCLine, kTWCCLineFields)

rtp::Packet VideoPacket(std::vector<uint8_t> ext2) {
  rtp::Packet p;
  p.header.ssrc = 0xD5000001;
  p.payload = {1, 2, 3};
  if (!ext2.empty()) {
    EXPECT_FALSE(p.SetExtension(rtp::kExtTransportSeq, ext2));
  }
  return p;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DeskTWCCTest : public ::testing::Test {
 protected:
  DeskTWCCTest() {
    auto [near, far] = bridgetest::LoopbackConnPair();
    far_ = far;
    reader_ = std::make_unique<DeskLineReader>(far, 4096);
    deskVideoEnv env;
    env.clock = fix.clock;
    viewer = std::make_shared<deskViewerSession>(*fix.b, env);
    viewer->id = 5;
    viewer->conn = near;
    viewer->ctl = std::make_shared<DeskCtlWriter>(near);
    MutexLock l(viewer->twccMu);
    viewer->twcc = std::make_unique<rtp::TwccRecorder>(kDeskFeedbackSSRC);
  }
  ~DeskTWCCTest() override { viewer->close(); }

  // The feedback packets of the lines the viewer wrote.
  std::vector<rtp::TransportFeedback> Feedback(size_t lines) {
    std::vector<rtp::TransportFeedback> out;
    for (size_t i = 0; i < lines; ++i) {
      Result<std::string> line = reader_->ReadLine();
      if (!line.ok()) break;
      TWCCLine msg;
      EXPECT_FALSE(wire::Unmarshal(*line, &msg)) << *line;
      EXPECT_EQ(msg.t, "ctl.twcc");
      Result<std::vector<rtp::TransportFeedback>> fb = rtp::ParseTransportFeedback(msg.fb);
      EXPECT_TRUE(fb.ok());
      if (fb.ok()) out.insert(out.end(), fb->begin(), fb->end());
    }
    return out;
  }

  bridgetest::BridgeFixture fix;
  std::shared_ptr<deskViewerSession> viewer;
  std::shared_ptr<netio::Conn> far_;
  std::unique_ptr<DeskLineReader> reader_;
};

TEST_F(DeskTWCCTest, RecordsOnlyTwoByteTransportNumbers) {
  recordViewerArrival(*viewer, VideoPacket({0x12, 0x34}));
  fix.clock->Advance(milliseconds(5));
  recordViewerArrival(*viewer, VideoPacket({}));      // no extension 2
  recordViewerArrival(*viewer, VideoPacket({0x99}));  // one byte
  recordViewerArrival(*viewer, VideoPacket({0x12, 0x36}));
  sendViewerFeedback(*viewer);
  const std::vector<rtp::TransportFeedback> fb = Feedback(1);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].sender_ssrc, kDeskFeedbackSSRC);
  EXPECT_EQ(fb[0].media_ssrc, 0xD5000001u);
  EXPECT_EQ(fb[0].base_seq, 0x1234);
  ASSERT_EQ(fb[0].packets.size(), 3u);
  EXPECT_TRUE(fb[0].packets[0].received);
  EXPECT_FALSE(fb[0].packets[1].received);
  EXPECT_TRUE(fb[0].packets[2].received);
  EXPECT_EQ(fb[0].packets[2].delta, 20);  // 5 ms in 250 µs steps
  // Nothing new: no line.
  sendViewerFeedback(*viewer);
  (void)far_->SetReadDeadline(Time::Now().Add(milliseconds(50)));
  EXPECT_FALSE(reader_->ReadLine().ok());
}

TEST_F(DeskTWCCTest, RateNote) {
  for (const char* line : {R"({"t":"ctl.rate","bps":0})", R"({"t":"ctl.rate","bps":-5})", R"({"t":"ctl.rate")"}) {
    handleViewerRate(*viewer, line);
  }
  {
    MutexLock l(viewer->mu);
    EXPECT_EQ(viewer->hostTarget, 0);
  }
  handleViewerRate(*viewer, R"({"t":"ctl.rate","bps":2500000})");
  MutexLock l(viewer->mu);
  EXPECT_EQ(viewer->hostTarget, 2'500'000);
}

TEST_F(DeskTWCCTest, HostRefusesBadFeedbackByName) {
  auto h = std::make_shared<deskStreamHost>(connlimit::Limiter("desk-test"));
  h->bridge = fix.b.get();
  std::shared_ptr<deskBandwidthEstimator> est = deskBandwidthEstimator::Create(0, [] { return int64_t(0); }, fix.clock);
  ASSERT_TRUE(est);
  est->addStream(0xD5000001);
  {
    MutexLock l(h->mu);
    h->bwe = est;
  }
  deskSession s;
  s.id = 7;
  s.host = h;
  // The viewer's own feedback for packets the host never sent.
  recordViewerArrival(*viewer, VideoPacket({0, 5}));
  sendViewerFeedback(*viewer);
  Result<std::string> unsent = reader_->ReadLine();
  ASSERT_TRUE(unsent.ok());
  struct Case {
    std::string line, log;
  };
  for (const Case& c : std::vector<Case>{{R"({"t":"ctl.twcc","fb":5})", "session 7: malformed twcc"},
                                         {R"({"t":"ctl.twcc","fb":"!!!"})", "session 7: twcc base64"},
                                         {R"({"t":"ctl.twcc","fb":"AAAA"})", "session 7: twcc rtcp"},
                                         {*unsent, "session 7: twcc feedback"}}) {
    handleDeskTWCC(s, c.line);
    EXPECT_NE(fix.b->Logs(0).find(c.log), std::string::npos) << c.line;
  }
  // Feedback for what was sent is taken without a twcc line.
  {
    MutexLock l(viewer->twccMu);
    viewer->twcc = std::make_unique<rtp::TwccRecorder>(kDeskFeedbackSSRC);
  }
  rtp::Packet p = VideoPacket({});
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(stampTWCC(p, est->nextSeq()));
    est->onSent(p.header, p.payload.size());
    recordViewerArrival(*viewer, p);
  }
  sendViewerFeedback(*viewer);
  Result<std::string> good = reader_->ReadLine();
  ASSERT_TRUE(good.ok());
  const size_t before = Count(fix.b->Logs(0), "twcc");
  handleDeskTWCC(s, *good);
  EXPECT_EQ(Count(fix.b->Logs(0), "twcc"), before);
}

}  // namespace
}  // namespace halvern::bridge

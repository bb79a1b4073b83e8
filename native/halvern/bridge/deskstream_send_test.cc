#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"
#include "platform/rtp/annexb.h"

namespace halvern::bridge {
namespace {

// An H.264 access unit of one IDR slice that goes out in `packets` FU-A packets.
deskOutFrame IDRFrame(size_t packets, uint32_t frame_seq = 1) {
  std::vector<uint8_t> nal(1 + 1086 * packets, 0x11);
  nal[0] = 0x65;
  deskOutFrame f;
  auto au = std::make_shared<std::vector<uint8_t>>();
  rtp::AppendAnnexB(*au, nal);
  f.data = au;
  f.rtpTimestamp = 135000;
  f.ext.FrameSeq = frame_seq;
  f.ext.IsKeyframe = f.ext.IsRecoveryPoint = true;
  return f;
}

struct SendFixture : ::testing::Test {
  videotest::VideoEnvFixture fx;
  std::shared_ptr<videotest::RecordingPacketConn> pc = std::make_shared<videotest::RecordingPacketConn>();
  deskVideoSession s{7, netip::MustParseAddrPort("100.64.0.2:50000"), true};
  SendFixture() { s.setPacketizer(newDeskPacketizer("h264", s.id, s.sequencer())); }

  std::vector<rtp::Packet> Sent() {
    std::vector<rtp::Packet> out;
    for (const auto& w : pc->sent()) {
      rtp::Packet p;
      EXPECT_EQ(rtp::Parse(w, &p), rtp::DropReason::kNone);
      out.push_back(std::move(p));
    }
    return out;
  }
};

TEST_F(SendFixture, EveryPacketCarriesBothElementsAndTheFrameTimestamp) {
  sendDeskFrame(fx.env, *pc, s, IDRFrame(3, 42));
  const std::vector<rtp::Packet> pkts = Sent();
  ASSERT_EQ(pkts.size(), 3u);
  for (size_t i = 0; i < pkts.size(); ++i) {
    const rtp::Header& h = pkts[i].header;
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.ssrc, 0xD5000007u);
    EXPECT_EQ(h.timestamp, rtp::RtpTimestamp{135000});
    EXPECT_EQ(h.marker, i == 2);
    EXPECT_EQ(h.extension_profile, rtp::kProfileOneByte);
    ASSERT_EQ(h.extensions.size(), 2u);
    EXPECT_EQ(h.extensions[0].id, 1);
    EXPECT_EQ(h.extensions[0].data.size(), 14u);
    EXPECT_EQ(h.extensions[1].id, 2);
    EXPECT_EQ(h.extensions[1].data.size(), 2u);
    EXPECT_EQ(decodeDeskStreamFrameExt(h.extensions[0].data)->FrameSeq, 42u);
    EXPECT_LE(pc->sent()[i].size(), 1124u);
  }
  EXPECT_EQ(pkts[1].header.seq, pkts[0].header.seq + 1);
  EXPECT_EQ(fx.Logged("senddiag frame=").size(), 1u) << "the first frame of the session is diagnosed";
}

TEST_F(SendFixture, PacingStartsAfterTheEighthPacket) {
  sendDeskFrame(fx.env, *pc, s, IDRFrame(8));
  EXPECT_EQ(pc->sent().size(), 8u);
  EXPECT_TRUE(s.pacer.last.IsZero()) << "8 packets never reach the pacer";
  sendDeskFrame(fx.env, *pc, s, IDRFrame(9));
  EXPECT_EQ(pc->sent().size(), 17u);
  EXPECT_FALSE(s.pacer.last.IsZero()) << "9 packets pace once";
  EXPECT_DOUBLE_EQ(s.pacer.credit, 65'536.0 - 9'280.0) << "one batch at the fallback rate from a full bucket";
}

TEST_F(SendFixture, WriteErrorStopsTheFrame) {
  pc->fail(Error::New("network is unreachable"));
  sendDeskFrame(fx.env, *pc, s, IDRFrame(3));
  EXPECT_EQ(fx.Logged("deskstream: session 7: write: network is unreachable").size(), 1u);
}

TEST_F(SendFixture, ResendsEqualTheFirstTransmissionAtMost64PerList) {
  // 100 packets in 12 frames of 9 (and 8 left over).
  for (int i = 0; i < 12; ++i) sendDeskFrame(fx.env, *pc, s, IDRFrame(9, uint32_t(i + 1)));
  const std::vector<std::vector<uint8_t>> first = pc->sent();
  ASSERT_EQ(first.size(), 108u);
  const uint16_t seq0 = Sent()[0].header.seq.value;
  pc->clear();

  std::string line = R"({"t":"ctl.nack","seqs":[)";
  for (int i = 0; i < 100; ++i) line += (i ? "," : "") + std::to_string(uint16_t(seq0 + i));
  line += "]}";
  ASSERT_TRUE(queueDeskNack(fx.env, s, line));
  std::vector<uint16_t> list;
  ASSERT_TRUE(s.resendQ.TryRecv(&list));
  sendDeskResend(fx.env, *pc, s, list);
  const std::vector<std::vector<uint8_t>> again = pc->sent();
  ASSERT_EQ(again.size(), 64u);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], first[i]) << i;
  EXPECT_EQ(s.resent, 64u);
  EXPECT_FALSE(fx.clock->sleeps().empty()) << "a list of more than 8 is paced";

  fx.clock->Advance(1600 * kMillisecond);
  sendDeskResend(fx.env, *pc, s, {seq0, uint16_t(seq0 + 1)});
  EXPECT_EQ(s.nackMisses, 2u);
  EXPECT_EQ(fx.Logged("2 nacked packets unavailable (2 total) — age=2 overwrite=0 (maxAge=1.5s)").size(), 1u);
}

// Lists of eight or fewer are not paced on their own; one after another
// they must still keep to the resend rate, or the viewer's requests set it.
TEST_F(SendFixture, ResendListsShareTheResendBudget) {
  s.paceRate = 1'000'000;  // not direct: resends at 400 kbit/s
  sendDeskFrame(fx.env, *pc, s, IDRFrame(8, 1));
  sendDeskFrame(fx.env, *pc, s, IDRFrame(8, 2));
  const uint16_t seq0 = Sent()[0].header.seq.value;
  auto list = [&](int from, int n) {
    std::vector<uint16_t> l;
    for (int i = from; i < from + n; ++i) l.push_back(uint16_t(seq0 + i));
    return l;
  };
  sendDeskResend(fx.env, *pc, s, list(0, 8));
  EXPECT_TRUE(fx.clock->sleeps().empty()) << "the first batch leaves at once";
  sendDeskResend(fx.env, *pc, s, list(8, 8));
  ASSERT_EQ(fx.clock->sleeps().size(), 1u);
  EXPECT_EQ(fx.clock->sleeps()[0], deskBatchTime(400'000)) << "the next list waits for the first to be paid";
  // Idle time refills one batch, not more.
  fx.clock->Advance(kSecond);
  sendDeskResend(fx.env, *pc, s, list(0, 16));
  ASSERT_EQ(fx.clock->sleeps().size(), 2u);
  EXPECT_EQ(fx.clock->sleeps()[1], deskBatchTime(400'000));
  EXPECT_EQ(s.resent, 32u);
}

// The viewer asks again every 30 ms until a packet arrives; a copy sent
// within the round trip cannot have arrived yet.
TEST_F(SendFixture, APacketIsResentOncePerRoundTrip) {
  sendDeskFrame(fx.env, *pc, s, IDRFrame(3));
  const uint16_t seq0 = Sent()[0].header.seq.value;
  pc->clear();
  sendDeskResend(fx.env, *pc, s, {seq0});
  fx.clock->Advance(30 * kMillisecond);
  sendDeskResend(fx.env, *pc, s, {seq0, uint16_t(seq0 + 1)});
  EXPECT_EQ(pc->sent().size(), 2u) << "the repeat is skipped, the new one sent";
  EXPECT_EQ(s.nackMisses, 0u) << "a copy in flight is no miss";
  fx.clock->Advance(100 * kMillisecond);  // the round trip assumed before any feedback
  sendDeskResend(fx.env, *pc, s, {seq0});
  EXPECT_EQ(pc->sent().size(), 3u) << "a copy lost on the way is sent again";
  // A new packet in the slot starts afresh.
  for (int i = 0; i < 682; ++i) sendDeskFrame(fx.env, *pc, s, IDRFrame(3));
  pc->clear();
  sendDeskResend(fx.env, *pc, s, {uint16_t(seq0 + 2048)});
  EXPECT_EQ(pc->sent().size(), 1u);
}

TEST_F(SendFixture, TheThirdWaitingNackIsDroppedAndReported) {
  const std::string line = R"({"t":"ctl.nack","seqs":[1,2]})";
  EXPECT_TRUE(queueDeskNack(fx.env, s, line));
  EXPECT_TRUE(queueDeskNack(fx.env, s, line));
  EXPECT_FALSE(queueDeskNack(fx.env, s, line));
  EXPECT_EQ(s.resendDropped, 1u);
  EXPECT_EQ(fx.Logged("dropped 1 nack requests (repair queue full) — loss is outrunning the 40% resend budget").size(),
            1u);
  EXPECT_TRUE(queueDeskNack(fx.env, s, R"({"t":"ctl.nack","seqs":[]})")) << "an empty list is ignored";
  EXPECT_TRUE(queueDeskNack(fx.env, s, "{"));
  EXPECT_EQ(fx.Logged("malformed nack").size(), 1u);
}

TEST_F(SendFixture, CodecSwitchMovesThePayloadTypeAndContinuesTheSequence) {
  sendDeskFrame(fx.env, *pc, s, IDRFrame(2));
  s.setPacketizer(newDeskPacketizer("hevc", s.id, s.sequencer()));
  deskOutFrame f;
  auto au = std::make_shared<std::vector<uint8_t>>();
  rtp::AppendAnnexB(*au, std::vector<uint8_t>{0x26, 0x01, 1, 2, 3});
  f.data = au;
  sendDeskFrame(fx.env, *pc, s, f);
  const std::vector<rtp::Packet> pkts = Sent();
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(pkts[1].header.payload_type, 96);
  EXPECT_EQ(pkts[2].header.payload_type, 97);
  EXPECT_EQ(pkts[2].header.seq, pkts[1].header.seq + 1);
}

}  // namespace
}  // namespace halvern::bridge

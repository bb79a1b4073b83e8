/*
 * Checks the TCP video stream from both ends: the transport's chunks, pacing and errors against a
 * recording connection, and the reader against messages built by the writers or by hand. An Error
 * tests true when it holds a failure, so ASSERT_FALSE around a send means that it worked. Sleeps
 * are counted on the fixture's clock.
 */
#include "halvern/bridge/deskstream_tcp_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_test_util.h"

namespace halvern::bridge {
namespace {

deskOutFrame TCPFrameOf(size_t n) {
  deskOutFrame f;
  f.data = std::make_shared<const std::vector<uint8_t>>(n, 0x5A);
  f.ext.FrameSeq = 3;
  return f;
}

size_t BytesWritten(const std::vector<std::vector<uint8_t>>& w) {
  size_t n = 0;
  for (const auto& c : w) n += c.size();
  return n;
}

TEST(DeskTCPTransport, CapPacingAndChunks) {
  videotest::VideoEnvFixture fx;
  auto conn = std::make_shared<videotest::RecordingConn>();
  auto t = newDeskTCPTransport(fx.env, conn);
  deskVideoSession s(1, netip::AddrPort(), false);
  EXPECT_EQ(t->kind(), "tcp");

  ASSERT_FALSE(t->sendFrame(s, TCPFrameOf(kDeskTCPMaxPayload)));
  EXPECT_EQ(BytesWritten(conn->writes()), kDeskTCPVideoHeader + kDeskTCPMaxPayload);
  // 540,000 bit/s for 40 ms is 2,700 bytes, so the lower limit of 4,096 applies.
  EXPECT_EQ(conn->writes()[0].size(), 4096u) << "with no rate, 4 KiB chunks";
  EXPECT_EQ(s.tcpBytesSent, kDeskTCPVideoHeader + kDeskTCPMaxPayload);
  ASSERT_EQ(fx.clock->sleeps().size(), 1u) << "the 8 MiB frame drained the bucket";

  // 9,262 frame bytes and the 18-byte header make exactly 9,280, and only a message above that is
  // paced.
  ASSERT_FALSE(t->sendFrame(s, TCPFrameOf(9'262)));
  EXPECT_EQ(fx.clock->sleeps().size(), 1u) << "a 9,280-byte message is not paced";
  ASSERT_FALSE(t->sendFrame(s, TCPFrameOf(9'263)));
  EXPECT_EQ(fx.clock->sleeps().size(), 2u) << "one byte more is";
  EXPECT_EQ(s.tcpPacedUs, 200'000u);

  const size_t before = conn->writes().size();
  // The refusal comes before any write, so the connection stays open and in step, unlike after the
  // write error in the next test.
  Error err = t->sendFrame(s, TCPFrameOf(kDeskTCPMaxPayload + 1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "frame of 8388609 bytes exceeds the 8388608 cap");
  EXPECT_EQ(conn->writes().size(), before) << "nothing written";
  EXPECT_FALSE(conn->closed());
}

TEST(DeskTCPTransport, WriteErrorClosesTheTransport) {
  videotest::VideoEnvFixture fx;
  auto conn = std::make_shared<videotest::RecordingConn>();
  auto t = newDeskTCPTransport(fx.env, conn);
  deskVideoSession s(1, netip::AddrPort(), false);
  conn->fail(Error::New("broken pipe"));
  EXPECT_EQ(t->sendFrame(s, TCPFrameOf(100)).Message(), "broken pipe");
  EXPECT_TRUE(conn->closed());
  // Clearing the injected error shows that the next failure comes from the connection being
  // closed.
  conn->fail(Error());
  EXPECT_TRUE(t->sendFrame(s, TCPFrameOf(100))) << "later sends fail on the closed connection";
  EXPECT_FALSE(t->Close()) << "close acts once";
}

TEST(DeskTCPChunk, FortyMillisecondsClamped) {
  EXPECT_EQ(deskTCPChunkSize(0), 4096u);
  EXPECT_EQ(deskTCPChunkSize(2'000'000), 10'000u);
  // 40 ms at this rate is 500,000 bytes, cut to 32 KiB.
  EXPECT_EQ(deskTCPChunkSize(100'000'000), 32'768u);
}

Result<deskTCPMessage> ReadTCPMessage(const std::vector<uint8_t>& bytes) {
  std::span<const uint8_t> in(bytes);
  // A short input fails without filling anything, as deskReadFull asks for the whole span or an
  // error.
  return readDeskTCPMessage([&in](std::span<uint8_t> out) -> Error {
    if (out.size() > in.size()) return Error::New("unexpected EOF");
    std::memcpy(out.data(), in.data(), out.size());
    in = in.subspan(out.size());
    return Error();
  });
}

TEST(DeskTCPReader, MessagesAndErrors) {
  deskStreamFrameExt ext;
  ext.FrameSeq = 77;
  ext.IsKeyframe = ext.IsRecoveryPoint = true;
  const std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65};
  Result<deskTCPMessage> v = ReadTCPMessage(*deskTCPVideoMessage(frame, ext));
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->audio);
  EXPECT_EQ(v->payload, frame);
  EXPECT_EQ(v->ext.FrameSeq, 77u);
  EXPECT_TRUE(v->ext.IsKeyframe);

  Result<deskTCPMessage> a = ReadTCPMessage(deskTCPAudioMessage(std::vector<uint8_t>{0x80, 98, 1}));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->audio);
  EXPECT_EQ(a->payload.size(), 3u);

  // The length is judged from the word alone, so four bytes are enough here.
  EXPECT_EQ(ReadTCPMessage({0, 0, 0, 0}).error().Message(), "zero-length frame");
  EXPECT_EQ(ReadTCPMessage({0x80, 0, 0, 0}).error().Message(), "zero-length frame") << "an empty audio message too";
  EXPECT_EQ(ReadTCPMessage({0x00, 0x80, 0, 1}).error().Message(), "frame of 8388609 bytes exceeds the 8388608 cap");
  // The word promises 5 bytes, but the reader fails earlier, on the 14-byte extension with one
  // byte left.
  EXPECT_EQ(ReadTCPMessage({0, 0, 0, 5, 1}).error().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace halvern::bridge

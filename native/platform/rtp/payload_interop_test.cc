// Our payloaders against the RTP depayloaders of GStreamer and ffmpeg, and
// ffmpeg's RTP muxer against our depacketizers, on clips encoded here.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/rtp/payload.h"
#include "platform/rtp/rtp_interop_test_util.h"

namespace halvern::rtp {
namespace {

using namespace std::chrono_literals;
using rtptest::Background;

// One row per codec. The strings are spliced into command lines, so they must be names that ffmpeg
// and GStreamer know.
struct Case {
  const char* name;
  Codec codec;
  const char* encoder;
  const char* gst_caps_name;
  const char* gst_chain;
};

const Case kCases[] = {
    {"h264", Codec::kH264, "libx264", "H264", "rtph264depay ! avdec_h264"},
    {"hevc", Codec::kHEVC, "libx265", "H265", "rtph265depay ! avdec_h265"},
};

// Encodes a fresh clip for each test. The sending tests packetize its access units, while the
// muxer test gives ffmpeg the clip file itself.
class PayloadInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A missing tool or encoder skips the test, but a clip that cannot be encoded or does not
    // split into 60 access units fails it, because the tests count on 60 frames.
    if (!rtptest::HaveTools("ffmpeg ffprobe gst-launch-1.0")) GTEST_SKIP() << "needs ffmpeg, ffprobe and gst-launch-1.0";
    if (!rtptest::HaveEncoder(GetParam().encoder)) GTEST_SKIP() << "ffmpeg lacks " << GetParam().encoder;
    dir_ = rtptest::TempDir();
    clip_ = rtptest::EncodeClip(dir_, GetParam().encoder);
    ASSERT_FALSE(clip_.empty()) << "could not encode a clip with " << GetParam().encoder;
    aus_ = rtptest::AccessUnits(rtptest::ReadFile(clip_), hevc());
    ASSERT_EQ(aus_.size(), 60u);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when dir_ is still empty and there is nothing to remove.
    // Setting KEEP in the environment leaves the clip and the decoded output for inspection.
    if (!dir_.empty() && !getenv("KEEP")) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool hevc() const { return GetParam().codec == Codec::kHEVC; }

  // Sends the clip through our packetizer, with the desk's extensions on
  // every packet, paced gently so loopback buffers keep up. With `trailer`
  // the first frame follows once more: a parser holds the last frame of a
  // stream until the next one begins.
  void SendClip(uint16_t port, bool trailer = false) {
    rtptest::UDPSocket tx;
    // The payload types must match what the receivers are told, 96 or 97 in the GStreamer caps.
    // Starting at 65500, the 37th packet has sequence number 0, so a clip of 60 frames crosses the
    // wrap.
    Packetizer pz(GetParam().codec, hevc() ? kPayloadTypeHEVC : kPayloadTypeH264, kVideoSSRCBase | 1,
                  std::make_shared<Sequencer>(65500));
    const uint8_t ext[14] = {};
    const uint8_t twcc[2] = {};
    int sent = 0;
    // With the trailer, i reaches 60: the modulo picks frame 0 again, but its timestamp goes on to
    // 180000, so the receiver sees a new frame. The step of 3000 is 30 frames a second on the 90
    // kHz clock.
    for (size_t i = 0; i < aus_.size() + (trailer ? 1 : 0); ++i) {
      for (Packet& p : pz.Packetize(aus_[i % aus_.size()], RtpTimestamp{uint32_t(i * 3000)})) {
        ASSERT_FALSE(p.SetExtension(kExtFrame, ext));
        ASSERT_FALSE(p.SetExtension(kExtTransportSeq, twcc));
        ASSERT_TRUE(tx.SendTo(port, p.Marshal()));
        if (++sent % 8 == 0) std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(3ms);
    }
  }

  std::string dir_, clip_;
  std::vector<Bytes> aus_;
};

TEST_P(PayloadInterop, GStreamerDecodesEveryFrame) {
  const uint16_t port = rtptest::FreeUDPPort();
  const std::string raw = dir_ + "/gst.gray";
  const std::string caps = std::string("application/x-rtp,media=video,clock-rate=90000,encoding-name=") +
                           GetParam().gst_caps_name + ",payload=" + (hevc() ? "97" : "96");
  // With -e an interrupt sends end-of-stream down the pipeline, so a frame the parser still holds
  // is decoded and the file is finished. This test therefore needs no trailer.
  Background gst("gst-launch-1.0 -q -e udpsrc port=" + std::to_string(port) + " buffer-size=8388608 caps=\"" + caps +
                 "\" ! " + GetParam().gst_chain + " ! videoconvert ! video/x-raw,format=GRAY8 ! filesink location=" +
                 raw + " >/dev/null 2>&1");
  // UDP keeps nothing for a port that is not bound yet, so sending sooner would lose the first
  // packets.
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s)) << "gst-launch-1.0 did not bind its port";
  SendClip(port);
  std::this_thread::sleep_for(1s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(gst.Interrupt(30s), 0);
  std::printf("gst-launch-1.0 stopped in %lld ms\n",
              static_cast<long long>((std::chrono::steady_clock::now() - t0) / 1ms));
  // GRAY8 takes one byte per pixel, so one 1280x720 picture is 921,600 bytes of the file.
  EXPECT_EQ(rtptest::Pictures(raw, 1280, 720), 60);
}

TEST_P(PayloadInterop, FFmpegDecodesEveryFrameFromAnSDP) {
  const uint16_t port = rtptest::FreeUDPPort();
  const std::string sdp = dir_ + "/s.sdp";
  // The temporary stream closes at the end of this statement, so the SDP is complete before ffmpeg
  // is started.
  std::ofstream(sdp) << rtptest::SDP(port, hevc());
  const std::string raw = dir_ + "/ffmpeg.gray";
  // One decoding thread holds no frames back, so ffmpeg ends by itself after
  // the 60th picture; a shorter stream leaves it waiting for the interrupt.
  Background ff("ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp -buffer_size 8388608 -threads 1 -i " + sdp +
                " -frames:v 60 -fps_mode passthrough -f rawvideo -pix_fmt gray " + raw + " >/dev/null 2>&1");
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s)) << "ffmpeg did not bind its port";
  SendClip(port, true);
  const auto t0 = std::chrono::steady_clock::now();
  if (ff.Wait(30s) < 0) ff.Interrupt(10s);
  std::printf("ffmpeg finished %lld ms after the last packet\n",
              static_cast<long long>((std::chrono::steady_clock::now() - t0) / 1ms));
  EXPECT_EQ(rtptest::Pictures(raw, 1280, 720), 60);
}

TEST_P(PayloadInterop, FFmpegMuxerThroughOurDepacketizer) {
  rtptest::UDPSocket rx;
  const std::string cmd = std::string("ffmpeg -nostdin -v error -re ") + (hevc() ? "-f hevc" : "-f h264") +
                          " -framerate 30 -i " + clip_ + " -c copy -f rtp \"rtp://127.0.0.1:" +
                          std::to_string(rx.port) + "?pkt_size=1100\" >/dev/null 2>&1";
  std::atomic<bool> muxed{false};
  std::thread muxer([&] {
    (void)!std::system(cmd.c_str());
    muxed = true;
  });
  auto dp = NewDepacketizer(GetParam().codec);
  Bytes annexb;
  int frames = 0;
  size_t largest = 0;
  uint8_t buf[2048];
  // Reads until the muxer has ended and the socket is drained, 60 s at most.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd pfd{rx.fd, POLLIN, 0};
    // The flag is looked at only after 200 ms without a packet, so packets still queued when
    // ffmpeg exits are read before the loop ends.
    if (poll(&pfd, 1, 200) == 0) {
      if (muxed) break;
      continue;
    }
    const ssize_t n = recv(rx.fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    largest = std::max(largest, size_t(n));
    Packet p;
    ASSERT_EQ(Parse(ByteView(buf, size_t(n)), &p), DropReason::kNone);
    // RTCP packet types 200 to 204 have their low seven bits where RTP has the payload type: 200
    // is 0xC8, which reads as 72. They must not reach the depacketizer as media.
    if (p.header.payload_type >= 72 && p.header.payload_type <= 76) continue;  // RTCP on the same port
    if (auto au = dp->Push(p)) {
      annexb.insert(annexb.end(), au->begin(), au->end());
      ++frames;
    }
  }
  muxer.join();
  EXPECT_LE(largest, kMTU);
  EXPECT_EQ(frames, 60);
  EXPECT_EQ(dp->dropped(), 0u);
  const std::string out = dir_ + (hevc() ? "/back.h265" : "/back.h264");
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(annexb.data()), std::streamsize(annexb.size()));
  // With -count_frames ffprobe decodes the stream, so this checks that the rebuilt access units
  // are decodable, not just that 60 came out.
  const std::string counted = rtptest::Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                             "stream=nb_read_frames -of csv=p=0 " + out);
  EXPECT_EQ(counted, "60\n");
}

// The case name becomes part of the test's name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, PayloadInterop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace halvern::rtp

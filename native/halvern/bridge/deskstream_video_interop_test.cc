// The host's video path as real RTP receivers see it: a viewer on the other
// node says hello with GStreamer's (or ffmpeg's) port as its video port, and
// the session the host opens streams the synthetic capturer's pictures,
// which decode to barcodes counting up without a gap; tshark dissects a
// capture of the same datagrams.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/barcode.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_frame.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_twcc_interop_test_util.h"
#include "platform/rtp/rtp_interop_test_util.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {

using namespace std::chrono_literals;
constexpr int kFrames = 120;
// The capture file's source port: the tap sees only where datagrams go, and
// tshark is told the stream by its destination.
constexpr uint16_t kCaptureSourcePort = 50000;

void Put16(std::ofstream& f, uint16_t v) {
  const char b[2] = {char(v >> 8), char(v)};
  f.write(b, 2);
}
void PutLE32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }

// A capture file of raw IPv4 packets (link type 101), each datagram behind
// its own IPv4 and UDP headers, 127.0.0.1:src to 127.0.0.1:dst.
void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams, uint16_t src, uint16_t dst) {
  std::ofstream f(path, std::ios::binary);
  PutLE32(f, 0xA1B2C3D4);
  f.write("\x02\x00\x04\x00", 4);  // version 2.4
  PutLE32(f, 0);
  PutLE32(f, 0);
  PutLE32(f, 65535);
  PutLE32(f, 101);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto& d = datagrams[i];
    const uint32_t len = uint32_t(28 + d.size());
    PutLE32(f, 1700000000 + uint32_t(i / 1000));
    PutLE32(f, uint32_t(i % 1000) * 1000);
    PutLE32(f, len);
    PutLE32(f, len);
    uint8_t ip[20] = {0x45, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    uint32_t sum = 0;
    for (int j = 0; j < 20; j += 2) sum += uint32_t(ip[j] << 8 | ip[j + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    f.write(reinterpret_cast<const char*>(ip), 20);
    Put16(f, src);
    Put16(f, dst);
    Put16(f, uint16_t(8 + d.size()));
    Put16(f, 0);  // no UDP checksum
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  }
}

// The barcodes of the GRAY8 pictures in a raw file.
std::vector<uint32_t> Barcodes(const std::string& raw) {
  const std::vector<uint8_t> all = rtptest::ReadFile(raw);
  const size_t plane = size_t(desktest::SyntheticCapturer::kWidth) * desktest::SyntheticCapturer::kHeight;
  std::vector<uint32_t> out;
  for (size_t off = 0; off + plane <= all.size(); off += plane) {
    Result<uint32_t> n = desktest::ReadBarcode(all.data() + off, desktest::SyntheticCapturer::kWidth,
                                               desktest::SyntheticCapturer::kWidth,
                                               desktest::SyntheticCapturer::kHeight);
    out.push_back(n.ok() ? *n : 0);
  }
  return out;
}

void ExpectCountingUp(const std::vector<uint32_t>& codes) {
  ASSERT_EQ(codes.size(), size_t(kFrames));
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], codes[0] + i) << "picture " << i;
}

class DeskVideoInterop : public ::testing::Test {
  // Before the bridges, whose tasks use them until the bridges are gone.
  Mutex mu_;
  uint16_t port_ HV_GUARDED_BY(mu_) = 0;
  int admit_ HV_GUARDED_BY(mu_) = 0;
  bool admitting_ HV_GUARDED_BY(mu_) = false;
  int frames_sent_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::vector<uint8_t>> sent_ HV_GUARDED_BY(mu_);

 protected:
  void SetUp() override {
    if (!rtptest::HaveTools("gst-launch-1.0 ffmpeg tshark")) GTEST_SKIP() << "needs gst-launch-1.0, ffmpeg and tshark";
    dir_ = rtptest::TempDir();
    ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    // Weakly: the capturer outlives the bridge, which must still be destroyed.
    t.capturer->SetFrameCallback([this, b = std::weak_ptr<Bridge>(t.b.b)](std::span<const uint8_t> f,
                                                                        const std::string& meta) {
      if (!Admit(meta)) return;
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, meta);
    });
    t.mesh.b()->SetDatagramTap([this](std::span<const uint8_t> d, const netip::AddrPort& to) {
      MutexLock l(mu_);
      if (to.port() != port_) return;
      sent_.emplace_back(d.begin(), d.end());
      rtp::Packet p;
      if (rtp::Parse(sent_.back(), &p) == rtp::DropReason::kNone && p.header.marker) ++frames_sent_;
    });
  }
  void TearDown() override {
    if (ctl_) (void)ctl_->Close();
    if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A viewer on A says hello with `port` as its video port; the host's
  // session then gets `frames` of the capturer's pictures, from a key frame
  // on, and the test waits until their last packets have left.
  void Stream(uint16_t port, int frames) HV_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      port_ = port;
    }
    Result<std::shared_ptr<netio::Conn>> c =
        t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", t.mesh.b()->addr().String(), kDeskCtlPort));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ctl_ = *c;
    (void)ctl_->SetReadDeadline(Time::Now().Add(30s));
    DeskLineReader reader(ctl_, kDeskViewerHandshakeBuffer);
    bridgetest::Send(*ctl_, Sprintf(R"({"t":"ctl.hello","videoPort":%d,"codecs":["h264"]})", port) + "\n");
    for (;;) {
      Result<std::string> l = reader.ReadLine();
      ASSERT_TRUE(l.ok()) << l.error().Message();
      if (l->find("ctl.welcome") != std::string::npos) break;
    }
    {
      MutexLock l(mu_);
      admit_ = frames;
    }
    // The pictures handed to the session start at a key frame.
    ASSERT_FALSE(t.capturer->RequestKeyframe());
    // 30 pictures a second; three times that as a bound.
    const auto give_up = std::chrono::steady_clock::now() + 3 * frames * 33ms + 10s;
    for (;;) {
      int sent = 0;
      {
        MutexLock l(mu_);
        sent = frames_sent_;
      }
      if (sent >= frames) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "pictures sent: " << sent;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::vector<uint8_t>> Sent() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sent_;
  }

  desktest::TwoBridges t;
  std::string dir_;
  std::shared_ptr<netio::Conn> ctl_;

 private:
  // Whether a captured picture goes to the host: the test's count of them,
  // beginning with a key frame.
  bool Admit(const std::string& meta) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (admit_ == 0) return false;
    if (!admitting_) {
      Result<deskFrameMeta> m = parseDeskFrameMeta(meta);
      if (!m.ok() || !m->IsKeyframe) return false;
      admitting_ = true;
    }
    --admit_;
    return true;
  }

};

TEST_F(DeskVideoInterop, GStreamerShowsEveryFrameAndTsharkReadsOurExtensions) {
  const uint16_t port = rtptest::FreeUDPPort();
  const std::string raw = dir_ + "/gst.gray";
  rtptest::Background gst(
      "gst-launch-1.0 -q -e udpsrc port=" + std::to_string(port) +
      " buffer-size=8388608 caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96\" ! "
      "rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 ! filesink location=" + raw +
      " >/dev/null 2>&1");
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s));
  Stream(port, kFrames);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(gst.Interrupt(30s), 0);
  ExpectCountingUp(Barcodes(raw));

  const std::string pcap = dir_ + "/video.pcap";
  const auto sent = Sent();
  WritePcap(pcap, sent, kCaptureSourcePort, port);
  const std::string fields = rtptest::Shell(
      "tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
      ",rtp -T fields -e rtp.p_type -e rtp.ext.profile -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.len 2>/dev/null");
  size_t lines = 0, good = 0;
  for (size_t at = 0, nl; (nl = fields.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    if (fields.compare(at, nl - at, "96\t0xbede\t1,2\t14,2") == 0) ++good;
  }
  EXPECT_EQ(lines, sent.size());
  EXPECT_EQ(good, sent.size()) << fields.substr(0, 200);
}

TEST_F(DeskVideoInterop, FFmpegShowsEveryFrameFromAnSDP) {
  const uint16_t port = rtptest::FreeUDPPort();
  const std::string sdp = dir_ + "/s.sdp";
  std::ofstream(sdp) << rtptest::SDP(port, false);
  const std::string raw = dir_ + "/ffmpeg.gray";
  // A parser keeps the last frame until the next one begins: one frame more
  // goes out, and ffmpeg ends by itself after the 120th picture.
  rtptest::Background ff("ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp -buffer_size 8388608 -threads 1 -i " +
                         sdp + " -frames:v " + std::to_string(kFrames) +
                         " -fps_mode passthrough -f rawvideo -pix_fmt gray " + raw + " >/dev/null 2>&1");
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s));
  Stream(port, kFrames + 1);
  if (ff.Wait(30s) < 0) ff.Interrupt(10s);
  ExpectCountingUp(Barcodes(raw));
}

// GStreamer's RTP session as the viewer's side of the feedback: it answers
// the host's stream with transport-wide feedback, which ours reads as tshark
// does and which the host, handed it as "ctl.twcc", takes without a
// complaint.
TEST_F(DeskVideoInterop, GStreamerFeedbackReadsAsTsharkReadsItAndTheHostTakesIt) {
  rtptest::UDPSocket feedback;
  const uint16_t port = rtptest::FreeUDPPort();
  rtptest::Background gst(
      "gst-launch-1.0 -q rtpsession name=rs udpsrc port=" + std::to_string(port) +
      " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,extmap-2=(string)"
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\" ! rs.recv_rtp_sink "
      "rs.recv_rtp_src ! fakesink rs.send_rtcp_src ! udpsink sync=false async=false host=127.0.0.1 port=" +
      std::to_string(feedback.port) + " >/dev/null 2>&1");
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s));
  constexpr int kFeedbackFrames = 30;
  Stream(port, kFeedbackFrames);

  // Feedback until none came for 2 s; reports without feedback are left out.
  // A loaded machine may take longer to bring the pipeline up: the first
  // feedback may come later (the bound guards against a hang only).
  std::vector<rtp::Bytes> datagrams;
  std::set<uint16_t> reported;
  const auto streamed = std::chrono::steady_clock::now();
  auto first = streamed;
  for (auto quiet_from = streamed;
       std::chrono::steady_clock::now() - quiet_from < (datagrams.empty() ? 30s : 2s);) {
    pollfd pfd{feedback.fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    rtp::Bytes buf(2048);
    const ssize_t n = recv(feedback.fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    buf.resize(size_t(n));
    Result<std::vector<rtp::TransportFeedback>> got = rtp::ParseTransportFeedback(buf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (got->empty()) continue;
    for (const rtp::TransportFeedback& fb : *got)
      for (const rtp::PacketStatus& p : fb.packets) reported.insert(p.seq);
    if (datagrams.empty()) first = std::chrono::steady_clock::now();
    datagrams.push_back(buf);
    quiet_from = std::chrono::steady_clock::now();
  }
  // The RTCP sink neither waits for the clock nor holds the pipeline's
  // start: a sink that does drops the session's feedback after the first
  // few frames, or all of it.
  std::printf("%zu feedback datagrams for %d frames, %zu of %zu packets reported, the first %lld ms after the stream\n",
              datagrams.size(), kFeedbackFrames, reported.size(), Sent().size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first - streamed).count()));
  ASSERT_FALSE(datagrams.empty()) << "no feedback";
  EXPECT_EQ(reported.size(), Sent().size()) << "feedback left packets out";

  const std::string pcap = dir_ + "/feedback.pcap";
  WritePcap(pcap, datagrams, kCaptureSourcePort, feedback.port);
  rtptest::ExpectSameFeedback(rtptest::TsharkFeedback(pcap, feedback.port), rtptest::OurFeedback(datagrams));

  for (const rtp::Bytes& d : datagrams) {
    Result<std::string> fb = wire::Marshal(d);
    ASSERT_TRUE(fb.ok());
    bridgetest::Send(*ctl_, R"({"t":"ctl.twcc","fb":)" + *fb + "}\n");
  }
  // Lines are served in order: once the host complains about this one, it
  // has taken all before it.
  bridgetest::Send(*ctl_, R"({"t":"ctl.twcc","fb":"!!!"})" "\n");
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return t.b.BackendLog().find("twcc base64") != std::string::npos; }))
      << t.b.BackendLog();
  std::istringstream log(t.b.BackendLog());
  std::string complaints;
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("twcc") == std::string::npos) continue;
    complaints += line + "\n";
    ++lines;
  }
  EXPECT_EQ(lines, 1) << "only the last line is refused:\n" << complaints;
}

}  // namespace
}  // namespace halvern::bridge

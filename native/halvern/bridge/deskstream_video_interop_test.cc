// The host's video packets as real RTP receivers see them: the synthetic
// capturer's stream, packetized and sent by the host path, decoded by
// GStreamer and by ffmpeg to pictures whose barcodes count up without a
// gap, and dissected by tshark from a capture of the same datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/desktest/barcode.h"
#include "halvern/bridge/desktest/capture_test_util.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_video.h"
#include "net/netio/socket.h"
#include "platform/rtp/rtp_interop_test_util.h"

namespace halvern::bridge {
namespace {

using namespace std::chrono_literals;
constexpr int kFrames = 120;

// The host's UDP socket, keeping a copy of every datagram for the capture file.
class TeeSocket final : public netio::PacketConn {
 public:
  explicit TeeSocket(std::shared_ptr<netio::PacketConn> pc) : pc_(std::move(pc)) {}
  Result<size_t> ReadFrom(std::span<uint8_t> b, netip::AddrPort* from) override { return pc_->ReadFrom(b, from); }
  Result<size_t> WriteTo(std::span<const uint8_t> b, const netip::AddrPort& to) override HV_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      sent_.emplace_back(b.begin(), b.end());
    }
    return pc_->WriteTo(b, to);
  }
  Error Close() override { return pc_->Close(); }
  Error SetReadDeadline(Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return pc_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  std::vector<std::vector<uint8_t>> sent() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return sent_;
  }

 private:
  const std::shared_ptr<netio::PacketConn> pc_;
  Mutex mu_;
  std::vector<std::vector<uint8_t>> sent_ HV_GUARDED_BY(mu_);
};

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
 protected:
  void SetUp() override {
    if (!rtptest::HaveTools("gst-launch-1.0 ffmpeg tshark")) GTEST_SKIP() << "needs gst-launch-1.0, ffmpeg and tshark";
    dir_ = rtptest::TempDir();
    ASSERT_TRUE(bench_.cap.Start(R"({"MaxFPS":30})").ok());
    ASSERT_TRUE(bench_.Produce(kFrames + 1, desktest::kPeriod30));
    ASSERT_FALSE(bench_.cap.Stop());
    auto udp = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(udp.ok());
    socket_ = std::make_shared<TeeSocket>(*udp);
    env_.clock = std::make_shared<qvtime::StdClock>();
  }
  void TearDown() override {
    if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // What the session's sender does with the capturer's first `frames`, to `port`.
  void Stream(uint16_t port, size_t frames) {
    deskVideoSession s(3, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port), false);
    s.setPacketizer(newDeskPacketizer("h264", s.id, s.sequencer()));
    s.paceRate = 20'000'000;
    uint32_t seq = 0;
    const std::vector<desktest::CapturedFrame> all = bench_.Frames();
    for (size_t i = 0; i < frames; ++i) {
      const desktest::CapturedFrame& f = all.at(i);
      Result<deskFrameMeta> m = parseDeskFrameMeta(f.meta);
      ASSERT_TRUE(m.ok());
      sendDeskFrame(env_, *socket_, s, deskMakeOutFrame(++seq, *m, f.data));
      std::this_thread::sleep_for(2ms);
    }
  }

  desktest::CaptureBench bench_;
  std::string dir_;
  std::shared_ptr<TeeSocket> socket_;
  deskVideoEnv env_;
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
  const auto sent = socket_->sent();
  WritePcap(pcap, sent, socket_->LocalAddr().ip.port(), port);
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

}  // namespace
}  // namespace halvern::bridge

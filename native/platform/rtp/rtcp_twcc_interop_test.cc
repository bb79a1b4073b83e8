// Transport-wide feedback against other implementations: GStreamer's
// rtpsession answers our RTP with feedback that our parser must read as
// tshark's dissector does, and the feedback our recorder builds must dissect
// cleanly in tshark.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/rtcp_twcc_interop_test_util.h"
#include "platform/rtp/rtp_interop_test_util.h"

namespace halvern::rtp {
namespace {

using namespace std::chrono_literals;
using rtptest::Background;

constexpr uint16_t kFeedbackPort = 5004;  // only a label in the capture file

// A capture file of UDP datagrams to kFeedbackPort in raw IPv4 frames.
void WritePcap(const std::string& path, const std::vector<Bytes>& datagrams) {
  std::ofstream f(path, std::ios::binary);
  // Both writers emit integers in the host's byte order. A capture file allows that, because a
  // reader works out the order from the magic number written first.
  auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xA1B2C3D4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  // Gives the datagrams whole-second timestamps 1, 2, 3 and so on, so the records stay in order.
  uint32_t sec = 1;
  for (const Bytes& d : datagrams) {
    Bytes ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    const size_t total = 20 + 8 + d.size();
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    // The checksum is the complement of the ones' complement sum of the header's ten 16-bit words.
    // Bytes 10 and 11 must still be zero during the sum, and the total length must already be in
    // place.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    const size_t udp = 8 + d.size();
    // Source port 0x1388 is 5000. The last two bytes leave the UDP checksum at zero, which over
    // IPv4 means that none was computed.
    const uint8_t header[8] = {0x13, 0x88, uint8_t(kFeedbackPort >> 8), uint8_t(kFeedbackPort), uint8_t(udp >> 8),
                               uint8_t(udp), 0, 0};
    put32(sec++);
    put32(0);
    put32(uint32_t(total));
    put32(uint32_t(total));
    f.write(reinterpret_cast<const char*>(ip.data()), 20);
    f.write(reinterpret_cast<const char*>(header), 8);
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  }
}

void ExpectSameAsTshark(const std::vector<Bytes>& datagrams, const std::string& dir) {
  const std::string pcap = dir + "/twcc.pcap";
  WritePcap(pcap, datagrams);
  rtptest::ExpectSameFeedback(rtptest::TsharkFeedback(pcap, kFeedbackPort), rtptest::OurFeedback(datagrams));
}

class TwccInterop : public ::testing::Test {
 protected:
  // A skipped test leaves dir_ empty, which TearDown takes as nothing to delete.
  void SetUp() override {
    if (!rtptest::HaveTools("gst-launch-1.0 tshark")) GTEST_SKIP() << "needs gst-launch-1.0 and tshark";
    dir_ = rtptest::TempDir();
  }
  void TearDown() override {
    // Setting KEEP in the environment leaves the directory in place, so the capture can be opened
    // after a failure.
    if (!dir_.empty() && !getenv("KEEP")) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

TEST_F(TwccInterop, GStreamerFeedbackParsesAsTsharkReadsIt) {
  // Bound before the pipeline starts, because its port goes into the command line as the
  // destination of the RTCP.
  rtptest::UDPSocket feedback;
  const uint16_t port = rtptest::FreeUDPPort();
  // extmap-2 and payload=96 must match kExtTransportSeq and kPayloadTypeH264, which the packets
  // below carry. Under another id the session would not find the transport-wide number.
  const std::string caps =
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,extmap-2=(string)"
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  Background gst("gst-launch-1.0 -q rtpsession name=rs udpsrc port=" + std::to_string(port) + " caps=\"" + caps +
                 "\" ! rs.recv_rtp_sink rs.recv_rtp_src ! fakesink rs.send_rtcp_src ! udpsink host=127.0.0.1 port=" +
                 std::to_string(feedback.port) + " >/dev/null 2>&1");
  // Datagrams sent before the port is bound would be lost, and the test would then see losses it
  // did not plan.
  ASSERT_TRUE(rtptest::WaitUDPPortBound(port, 15s)) << "gst-launch-1.0 did not bind its port";

  // 30 frames of three packets; transport-wide numbers wrap, one is lost.
  rtptest::UDPSocket tx;
  // 65531 is packet 31, the middle one of packets 30 to 32. The numbers reach 65535 at packet 35
  // and go on from 0 at packet 36, so the last packet is 53.
  constexpr uint16_t kFirst = 65500, kLost = 65531;  // inside a frame
  constexpr int kPackets = 90;
  for (int i = 0; i < kPackets; ++i) {
    const uint16_t seq = uint16_t(kFirst + i);
    Packet p;
    p.header.payload_type = kPayloadTypeH264;
    p.header.marker = i % 3 == 2;
    p.header.seq = RtpSeq{uint16_t(1000 + i)};
    // Three packets share a timestamp, and 3000 ticks of the 90 kHz clock are one frame at 30
    // frames/s.
    p.header.timestamp = RtpTimestamp{uint32_t(i / 3 * 3000)};
    p.header.ssrc = kVideoSSRCBase | 1;
    const uint8_t twcc[2] = {uint8_t(seq >> 8), uint8_t(seq)};
    ASSERT_FALSE(p.SetExtension(kExtTransportSeq, twcc));
    p.payload.assign(200, 0);
    // An H.264 NAL header of type 1, a non-IDR slice; the rest of the payload stays zero.
    p.payload[0] = 0x41;
    // The lost packet still uses up its RTP and transport-wide numbers, so the receiver sees a gap
    // in both.
    if (seq != kLost) {
      ASSERT_TRUE(tx.SendTo(port, p.Marshal()));
    }
    std::this_thread::sleep_for(i % 3 == 2 ? 30ms : 1ms);
  }

  // Feedback until the last packet is reported (RTCP intervals are
  // randomised, a few seconds on a quiet machine).
  std::vector<Bytes> datagrams;
  std::map<uint16_t, bool> reported;  // seq -> received
  const auto start = std::chrono::steady_clock::now();
  const uint16_t last = uint16_t(kFirst + kPackets - 1);
  // The 200 ms poll below bounds each wait, so the 30 s limit is checked even when nothing
  // arrives.
  while (!reported.count(last) && std::chrono::steady_clock::now() - start < 30s) {
    pollfd pfd{feedback.fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    Bytes buf(2048);
    const ssize_t n = recv(feedback.fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    buf.resize(size_t(n));
    Result<std::vector<TransportFeedback>> got = ParseTransportFeedback(buf);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    for (const TransportFeedback& fb : got.value())
      for (const PacketStatus& s : fb.packets) reported[s.seq] = s.received;
    // RTCP without transport-wide feedback parses to an empty list and is left out of the capture.
    if (!got.value().empty()) datagrams.push_back(buf);
  }
  std::printf("%zu feedback datagrams in %lld ms\n", datagrams.size(),
              (long long)((std::chrono::steady_clock::now() - start) / 1ms));
  ASSERT_TRUE(reported.count(last)) << "no feedback reached the last packet";
  for (int i = 0; i < kPackets; ++i) {
    const uint16_t seq = uint16_t(kFirst + i);
    ASSERT_TRUE(reported.count(seq)) << "seq " << seq;
    EXPECT_EQ(reported[seq], seq != kLost) << "seq " << seq;
  }
  ExpectSameAsTshark(datagrams, dir_);
}

TEST_F(TwccInterop, OurFeedbackDissectsCleanly) {
  TwccRecorder rec(0x564C5F46);
  const int64_t t0 = 1'700'000'000'000'000;
  // Sequence wrap, reordering, a two-byte delta, a lost run, then a gap past
  // the two-byte range.
  const std::vector<std::pair<uint16_t, int64_t>> arrivals = {
      {65533, 0},      {65535, 1'000},  {65534, 1'500},  {0, 2'000},         {1, 90'000},
      {2, 90'250},     {40, 100'000},   {41, 100'500},   {42, 9'000'000},     {43, 9'000'250}};
  // Reported in sequence order, 65535 comes 500 µs before 65534, a delta of -2 units. Number 1
  // comes 88,000 µs after 0, or 352 units, too many for one byte. Numbers 3 to 39 are the lost
  // run.
  for (const auto& a : arrivals) rec.Record(kVideoSSRCBase | 1, a.first, t0 + a.second);
  std::vector<Bytes> datagrams;
  for (const TransportFeedback& fb : rec.Build()) {
    Result<Bytes> wire = MarshalFeedback(fb);
    ASSERT_TRUE(wire.ok());
    datagrams.push_back(wire.value());
  }
  // From 41 to 42 pass 8,899,500 µs, or 35,598 units, over the 32,767 a signed two-byte delta
  // holds. So 42 has to open a second packet.
  ASSERT_EQ(datagrams.size(), 2u);
  ExpectSameAsTshark(datagrams, dir_);
}

}  // namespace
}  // namespace halvern::rtp

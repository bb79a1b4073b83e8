// The host video path of a real session: the synthetic capturer's frames
// reach a scripted viewer on the other node as RTP it can decode, NACKs are
// answered with the packets first sent, and the TCP video port refuses a
// hello for a session of another device.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/barcode_decoder.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_host.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/wire.h"

namespace halvern::bridge {
namespace {
namespace video_session_test {

using std::chrono::seconds;

class DeskVideoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host()->EnableDeskStream(true).find(R"("running":true)") != std::string::npos, true);
    // Weakly: the capturer outlives the bridge, which must still be destroyed.
    t.capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host())](std::span<const uint8_t> f, const std::string& meta) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, meta);
    });
    Result<std::shared_ptr<netio::PacketConn>> pc =
        t.mesh.a()->ListenMeshPacket("udp", t.mesh.a()->addr().String() + ":5000");
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    udp = *pc;
  }
  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<deskStreamHost> h() { return host()->DeskHostForTest(); }

  // Dials B's control port from A, says hello, returns the welcome.
  std::string Connect(const std::string& hello) {
    Result<std::shared_ptr<netio::Conn>> c =
        t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", t.mesh.b()->addr().String(), kDeskCtlPort));
    EXPECT_TRUE(c.ok());
    ctl = *c;
    (void)ctl->SetReadDeadline(Time::Now().Add(seconds(30)));
    reader = std::make_unique<DeskLineReader>(ctl, kDeskViewerHandshakeBuffer);
    bridgetest::Send(*ctl, hello + "\n");
    for (;;) {
      Result<std::string> l = reader->ReadLine();
      if (!l.ok()) return "error: " + l.error().Message();
      if (l->find("ctl.welcome") != std::string::npos) return *l;
    }
  }
  // The next datagram as a packet, and its bytes.
  bool Next(rtp::Packet* p, std::vector<uint8_t>* wire) {
    (void)udp->SetReadDeadline(Time::Now().Add(seconds(30)));
    std::vector<uint8_t> buf(2048);
    netip::AddrPort from;
    Result<size_t> n = udp->ReadFrom(buf, &from);
    if (!n.ok()) return false;
    buf.resize(*n);
    if (wire) *wire = buf;
    return rtp::Parse(buf, p) == rtp::DropReason::kNone;
  }

  desktest::TwoBridges t;
  std::shared_ptr<netio::PacketConn> udp;
  std::shared_ptr<netio::Conn> ctl;
  std::unique_ptr<DeskLineReader> reader;
};

TEST_F(DeskVideoSessionTest, ViewerDecodesCountingFramesAndNacksAreAnswered) {
  const std::string welcome = Connect(R"({"t":"ctl.hello","videoPort":5000,"codecs":["h264"]})");
  ASSERT_NE(welcome.find(R"("codec":"h264")"), std::string::npos) << welcome;

  auto dec = desktest::BarcodeDecoder::Open();
  ASSERT_TRUE(dec.ok());
  auto dp = newDeskDepacketizer("h264");
  std::vector<uint32_t> pictures;
  std::vector<std::vector<uint8_t>> first_sent;
  std::vector<uint16_t> seqs;
  rtp::Packet p;
  std::vector<uint8_t> wire;
  while (pictures.size() < 30) {
    ASSERT_TRUE(Next(&p, &wire)) << "after " << pictures.size() << " pictures";
    EXPECT_EQ(p.header.payload_type, 96);
    EXPECT_EQ(p.header.ssrc, 0xD5000001u);
    ASSERT_EQ(p.header.extensions.size(), 2u);
    first_sent.push_back(wire);
    seqs.push_back(p.header.seq.value);
    if (std::optional<std::vector<uint8_t>> au = dp->Push(p)) {
      Result<uint32_t> n = (*dec)->Decode(*au);
      ASSERT_TRUE(n.ok()) << "picture " << pictures.size() << ": " << n.error().Message();
      pictures.push_back(*n);
    }
  }
  for (size_t i = 1; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], pictures[i - 1] + 1);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], uint16_t(seqs[i - 1] + 1));

  // Ask for the first two packets again; they come back as first sent but
  // for a new transport-wide number each, past every one sent before.
  bridgetest::Send(*ctl, Sprintf(R"({"t":"ctl.nack","seqs":[%d,%d]})", seqs[0], seqs[1]) + "\n");
  std::vector<rtp::Packet> resent;
  while (resent.size() < 2) {
    ASSERT_TRUE(Next(&p, &wire));
    if (p.header.seq.value == seqs[0] || p.header.seq.value == seqs[1]) resent.push_back(p);
  }
  auto twcc = [](const rtp::Packet& q) {
    const rtp::Extension* e = q.FindExtension(rtp::kExtTransportSeq);
    return e && e->data.size() == 2 ? int(e->data[0] << 8 | e->data[1]) : -1;
  };
  for (size_t i = 0; i < 2; ++i) {
    rtp::Packet first;
    ASSERT_EQ(rtp::Parse(first_sent[i], &first), rtp::DropReason::kNone);
    EXPECT_EQ(resent[i].payload, first.payload);
    EXPECT_EQ(resent[i].FindExtension(rtp::kExtFrame)->data, first.FindExtension(rtp::kExtFrame)->data);
    EXPECT_GE(twcc(resent[i]), int(first_sent.size())) << "packet " << i;
  }

  // A closed control connection ends the session and its sender task.
  (void)ctl->Close();
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    MutexLock l(h()->mu);
    return h()->sessions.empty();
  }));
  EXPECT_NE(t.b.BackendLog().find("deskstream: session 1: join keyframe released"), std::string::npos);
}

TEST_F(DeskVideoSessionTest, TCPHelloForAnotherDevicesSessionIsRefused) {
  ASSERT_NE(Connect(R"({"t":"ctl.hello","videoPort":5000})").find("ctl.welcome"), std::string::npos);
  // A session of another device, opened through the hooks.
  auto [near, far] = bridgetest::LoopbackConnPair();
  Result<DeskOpened> other = h()->hooks->Open(DeskPeer{.name = "nodec.corv.test", .stable_id = "nC"},
                                              netip::MustParseAddrPort("127.0.0.1:5000"), deskCtlHello{.videoPort = 5000},
                                              std::make_shared<DeskCtlWriter>(near));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  const uint32_t id = other->session->id;

  Result<std::shared_ptr<netio::Conn>> c =
      t.mesh.a()->Dial(Background(), "tcp", Sprintf("%s:%d", t.mesh.b()->addr().String(), kDeskVideoTCPPort));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  bridgetest::Send(**c, Sprintf(R"({"t":"video.hello","sessionId":%d})", id) + "\n");
  ASSERT_TRUE(bridgetest::WaitUntil(
      [&] { return t.b.BackendLog().find(Sprintf("tcp video for session %d owned by nodec.corv.test", id)) != std::string::npos; }));
  EXPECT_EQ(other->session->videoPath()->transportKind(), "udp");
  std::vector<uint8_t> buf(16);
  (void)(*c)->SetReadDeadline(Time::Now().Add(seconds(10)));
  EXPECT_FALSE((*c)->Read(buf).ok()) << "the connection is closed";
  h()->hooks->Close(other->session);
}

}  // namespace video_session_test
}  // namespace
}  // namespace halvern::bridge

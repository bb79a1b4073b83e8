// TCP between two stacks on an in-memory wire, on a fake clock.
#include <gtest/gtest.h>

#include <set>

#include "platform/tcpip/errors.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/tcp_packet.h"
#include "platform/tcpip/tcp_syn_cookie.h"
#include "platform/tcpip/test_util.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

using testing::AsBytes;
using testing::ForgedSyn;
using testing::FullBuffers;
using testing::Pattern;
using testing::ReadN;
using testing::TwoStacks;

// Parses a TCP packet written by a stack (for filters).
bool ParseOut(const PacketBufferPtr& p, IpPacket* ip, TcpSegment* seg) {
  const auto b = p->bytes();
  if (b.empty()) return false;
  const IpDrop d = (b[0] >> 4) == 4 ? ParseIpv4(b, false, ip) : ParseIpv6(b, ip);
  return d == IpDrop::kNone && ip->protocol == kProtoTCP && ParseTcpSegment(*ip, true, seg) == IpDrop::kNone;
}

// Accept without blocking.
Result<std::shared_ptr<TcpEndpoint>> TryAccept(TcpListener& l) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return l.Accept(ctx);
}

// A system clock whose wall time can be stepped (as an NTP correction does)
// while elapsed time, which the system clock takes from its monotonic
// reading, runs on with the fake clock. Elapsed time is measured from
// instants taken before any step.
class SteppedWallClock final : public qvtime::Clock {
 public:
  explicit SteppedWallClock(std::shared_ptr<qvtime::FakeClock> f) : f_(std::move(f)) {}
  void Step(Duration d) { step_ += d; }

  std::shared_ptr<qvtime::TimerController> AfterFunc(Duration d, std::function<void()> fn) override {
    return f_->AfterFunc(d, std::move(fn));
  }
  qvtime::Ticker NewTicker(Duration d) override { return f_->NewTicker(d); }
  qvtime::Timer NewTimer(Duration d) override { return f_->NewTimer(d); }
  Time Now() override { return f_->Now().Add(step_); }
  Duration Since(Time t) override { return f_->Now().Sub(t); }

 private:
  const std::shared_ptr<qvtime::FakeClock> f_;
  Duration step_{0};
};

class TcpFamilyTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpFamilyTest, HandshakeNegotiatesOptionsAndCarriesDataBothWays) {
  TwoStacks t;
  auto [c, s] = t.Connect(GetParam());
  EXPECT_EQ(c->state(), TcpState::kEstablished);
  EXPECT_EQ(s->state(), TcpState::kEstablished);
  const TcpInfo ci = c->Info();
  EXPECT_TRUE(ci.sack);
  EXPECT_TRUE(ci.timestamps);
  EXPECT_EQ(ci.snd_wscale, 8);  // 8 MiB maximum buffer: 8 MiB >> 7 is one over 16 bits
  EXPECT_EQ(ci.snd_mss, GetParam() ? 1500u - 40 - 20 - 12 : 1500u - 20 - 20 - 12);

  const auto up = Pattern(300000, 1);
  const auto down = Pattern(200000, 2);
  ASSERT_TRUE(c->Write(up).ok());
  ASSERT_TRUE(s->Write(down).ok());
  EXPECT_EQ(ReadN(*s, up.size(), &t), up);
  EXPECT_EQ(ReadN(*c, down.size(), &t), down);
  EXPECT_EQ(c->Info().retransmits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpFamilyTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "IPv6" : "IPv4"; });

TEST(TcpTest, WithoutOptionsFallsBackToPlainTcp) {
  TcpSettings cfg = FullBuffers();
  cfg.sack = cfg.timestamps = cfg.window_scaling = false;
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  const TcpInfo ci = c->Info();
  EXPECT_FALSE(ci.sack);
  EXPECT_FALSE(ci.timestamps);
  EXPECT_EQ(ci.snd_wscale, -1);
  EXPECT_LE(ci.snd_wnd, 65535u);
  const auto data = Pattern(100000);
  ASSERT_TRUE(c->Write(data).ok());
  EXPECT_EQ(ReadN(*s, data.size(), &t), data);
}

TEST(TcpTest, HalfCloseBothWaysThenTimeWait) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  ASSERT_TRUE(c->Write(AsBytes("request")).ok());
  ASSERT_FALSE(c->CloseWrite());
  t.Pump();
  EXPECT_EQ(c->state(), TcpState::kFinWait2);
  EXPECT_EQ(s->state(), TcpState::kCloseWait);
  uint8_t buf[64];
  auto r = s->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "request");
  EXPECT_TRUE(Is(s->Read(buf).error(), ErrEOF()));
  // The other direction still flows after the peer's FIN.
  ASSERT_TRUE(s->Write(AsBytes("response")).ok());
  ASSERT_FALSE(s->CloseWrite());
  t.Pump();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *c->Read(buf)), "response");
  EXPECT_TRUE(Is(c->Read(buf).error(), ErrEOF()));
  EXPECT_EQ(c->state(), TcpState::kTimeWait);
  EXPECT_EQ(s->state(), TcpState::kClosed);
  t.clock->Advance(59 * kSecond);
  EXPECT_EQ(c->state(), TcpState::kTimeWait);
  t.clock->Advance(1 * kSecond);
  EXPECT_EQ(c->state(), TcpState::kClosed);
  // Both four-tuples are gone: the port can be reused at once.
  EXPECT_FALSE(t.a->FindTransportEndpoint(kProtoTCP, c->id()));
}

// A server that closes first holds the four-tuple in TIME-WAIT; the client's
// next connection from the same port gets in on its first SYN, with
// timestamps (param) or by sequence numbers alone, while the old
// connection's SYN, replayed, is no new connection.
class TcpTimeWaitReopenTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpTimeWaitReopenTest, NewIncarnationsSynEndsTimeWaitAnOldDuplicateDoesNot) {
  TcpSettings cfg = FullBuffers();
  cfg.timestamps = GetParam();
  TwoStacks t(cfg);
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  PacketBufferPtr old_syn;
  bool mute = false;  // drops what the client's stack sends
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (!old_syn && ParseOut(p, &ip, &seg) && seg.Has(kTcpSyn)) old_syn = NewPacketBufferFrom(p->bytes());
    return !mute;
  });
  constexpr uint16_t kClientPort = 40000;
  auto c = t.a->ConnectTcp(IpAddress(), kClientPort, t.b4, 80);
  ASSERT_TRUE(c.ok());
  t.Pump();
  auto s = TryAccept(**l);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*c)->Write(AsBytes("request")).ok());
  t.Pump();
  uint8_t buf[64];
  ASSERT_TRUE((*s)->Read(buf).ok());
  ASSERT_FALSE((*s)->Close());
  t.Pump();
  EXPECT_TRUE(Is((*c)->Read(buf).error(), ErrEOF()));
  ASSERT_FALSE((*c)->Close());
  t.Pump();
  ASSERT_EQ((*s)->state(), TcpState::kTimeWait);
  ASSERT_EQ((*c)->state(), TcpState::kClosed);
  t.clock->Advance(kSecond);

  // The replay draws a challenge ACK, whose reset from the client's stack
  // would end the TIME-WAIT on its own: muted.
  mute = true;
  t.b->InjectInbound(1, old_syn);
  t.Pump();
  mute = false;
  EXPECT_EQ((*s)->state(), TcpState::kTimeWait);
  EXPECT_FALSE(TryAccept(**l).ok());

  auto again = t.a->ConnectTcp(IpAddress(), kClientPort, t.b4, 80);
  ASSERT_TRUE(again.ok());
  t.Pump();
  EXPECT_EQ((*again)->state(), TcpState::kEstablished);
  EXPECT_EQ((*s)->state(), TcpState::kClosed);
  auto s2 = TryAccept(**l);
  ASSERT_TRUE(s2.ok());
  const auto data = Pattern(100000);
  ASSERT_TRUE((*again)->Write(data).ok());
  EXPECT_EQ(ReadN(**s2, data.size(), &t), data);
}

INSTANTIATE_TEST_SUITE_P(Timestamps, TcpTimeWaitReopenTest, ::testing::Bool());

TEST(TcpTest, SimultaneousCloseGoesThroughClosing) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  // Both FINs cross on the wire.
  ASSERT_FALSE(c->CloseWrite());
  ASSERT_FALSE(s->CloseWrite());
  EXPECT_EQ(c->state(), TcpState::kFinWait1);
  EXPECT_EQ(s->state(), TcpState::kFinWait1);
  t.lb->Pump();  // only b's FIN reaches a first
  t.la->Pump();
  EXPECT_EQ(c->state(), TcpState::kTimeWait);
  EXPECT_EQ(s->state(), TcpState::kTimeWait);
  t.clock->Advance(61 * kSecond);
  EXPECT_EQ(c->state(), TcpState::kClosed);
  EXPECT_EQ(s->state(), TcpState::kClosed);
}

TEST(TcpTest, ConnectToClosedPortIsRefused) {
  TwoStacks t;
  auto c = t.a->ConnectTcp(IpAddress(), 0, t.b4, 81);
  ASSERT_TRUE(c.ok());
  t.Pump();
  EXPECT_EQ((*c)->state(), TcpState::kClosed);
  EXPECT_TRUE(Is((*c)->HandshakeError(), ErrConnectionRefused()));
  EXPECT_GE(t.b->stats().tcp_resets_sent.load(), 1u);
}

// A peer reset in each synchronized state ends the connection with the right
// error; a reset with a wrong sequence number only draws a challenge ACK.
struct RstCase {
  const char* name;
  std::function<void(TwoStacks&, TcpEndpoint& c, TcpEndpoint& s)> setup;
  TcpState before;
  bool expect_error;
};

class TcpRstTest : public ::testing::TestWithParam<RstCase> {};

TEST_P(TcpRstTest, PeerResetEndsConnection) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  GetParam().setup(t, *c, *s);
  ASSERT_EQ(c->state(), GetParam().before) << TcpStateName(c->state());
  s->Abort();
  t.Pump();
  EXPECT_EQ(c->state(), TcpState::kClosed);
  uint8_t buf[8];
  auto r = c->Read(buf);
  if (GetParam().expect_error) {
    EXPECT_TRUE(Is(r.error(), ErrConnectionReset())) << r.error().String();
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, TcpRstTest,
    ::testing::Values(
        RstCase{"Established", [](TwoStacks&, TcpEndpoint&, TcpEndpoint&) {}, TcpState::kEstablished, true},
        RstCase{"FinWait1",
                [](TwoStacks& t, TcpEndpoint& c, TcpEndpoint&) {
                  t.la->SetFilter([](const PacketBufferPtr&) { return false; });
                  ASSERT_FALSE(c.CloseWrite());
                  t.Pump();
                  t.la->SetFilter(nullptr);
                },
                TcpState::kFinWait1, true},
        RstCase{"FinWait2",
                [](TwoStacks& t, TcpEndpoint& c, TcpEndpoint&) {
                  ASSERT_FALSE(c.CloseWrite());
                  t.Pump();
                },
                TcpState::kFinWait2, true},
        RstCase{"CloseWait",
                [](TwoStacks& t, TcpEndpoint&, TcpEndpoint& s) {
                  ASSERT_FALSE(s.CloseWrite());
                  t.Pump();
                },
                TcpState::kCloseWait, false},
        RstCase{"LastAck",
                [](TwoStacks& t, TcpEndpoint& c, TcpEndpoint& s) {
                  ASSERT_FALSE(s.CloseWrite());
                  t.Pump();
                  t.la->SetFilter([](const PacketBufferPtr&) { return false; });
                  ASSERT_FALSE(c.CloseWrite());
                  t.Pump();
                  t.la->SetFilter(nullptr);
                },
                TcpState::kLastAck, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TcpTest, ResetInSynReceivedRemovesHalfOpenConnection) {
  TwoStacks t;
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  // Hold back a's final ACK so b stays in SYN-RECEIVED.
  std::vector<PacketBufferPtr> held;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(p, &ip, &seg) && !seg.Has(kTcpSyn)) {
      held.push_back(p);
      return false;
    }
    return true;
  });
  auto c = t.a->ConnectTcp(IpAddress(), 0, t.b4, 80);
  ASSERT_TRUE(c.ok());
  t.Pump();
  ASSERT_EQ(held.size(), 1u);
  TransportId sid{80, t.b4, (*c)->id().local_port, t.a4};
  ASSERT_TRUE(t.b->FindTransportEndpoint(kProtoTCP, sid));
  (*c)->Abort();  // sends RST with the right sequence number
  t.Pump();
  EXPECT_EQ(t.b->stats().tcp_passive_opens.load(), 0u);
  // Only the listener is left for that four-tuple.
  t.la->SetFilter(nullptr);
  auto c2 = t.a->ConnectTcp(IpAddress(), 0, t.b4, 80);
  t.Pump();
  EXPECT_EQ((*c2)->state(), TcpState::kEstablished);
}

TEST(TcpTest, BlindResetOutsideExactSequenceDrawsChallengeAck) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  // Forge a RST from b's address with an in-window but wrong sequence number.
  const TcpInfo si = s->Info();
  (void)si;
  TcpFields f;
  f.src_port = s->id().local_port;
  f.dst_port = c->id().local_port;
  f.flags = kTcpRst;
  // Find c's rcv_nxt: write one byte from s and capture its seq.
  SeqNum s_seq;
  t.lb->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(p, &ip, &seg) && !seg.payload.empty()) s_seq = seg.seq + static_cast<uint32_t>(seg.payload.size());
    return true;
  });
  ASSERT_TRUE(s->Write(AsBytes("x")).ok());
  t.Pump();
  t.lb->SetFilter(nullptr);
  f.seq = s_seq + 100;  // in window, not exact
  PacketBufferPtr p = NewPacketBuffer(0);
  PushTcpHeaders(*p, f, {}, t.b4, t.a4, 1);
  int acks = 0;
  t.la->SetFilter([&](const PacketBufferPtr& q) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(q, &ip, &seg) && seg.Has(kTcpAck) && !seg.Has(kTcpRst)) ++acks;
    return true;
  });
  t.a->InjectInbound(1, p);
  t.Pump();
  EXPECT_EQ(c->state(), TcpState::kEstablished);
  EXPECT_EQ(acks, 1);  // the challenge ACK
  // The exact sequence number resets.
  f.seq = s_seq;
  PacketBufferPtr q = NewPacketBuffer(0);
  PushTcpHeaders(*q, f, {}, t.b4, t.a4, 2);
  t.a->InjectInbound(1, q);
  EXPECT_EQ(c->state(), TcpState::kClosed);
}

TEST(TcpTest, RetransmissionTimeoutBacksOffExponentially) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  // Learn an RTT so the RTO is at its 200 ms floor.
  ASSERT_TRUE(c->Write(AsBytes("warm")).ok());
  t.Pump();
  ASSERT_EQ(ReadN(*s, 4).size(), 4u);
  std::vector<int64_t> sent_at;
  const Time t0 = t.clock->Now();
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(p, &ip, &seg) && !seg.payload.empty()) sent_at.push_back(t.clock->Now().Sub(t0) / kMillisecond);
    return false;  // the path is down
  });
  ASSERT_TRUE(c->Write(AsBytes("lost")).ok());
  t.Run(3200 * kMillisecond, kMillisecond);
  // First send; a tail loss probe after 2 SRTT (10 ms floor) plus the
  // delayed-ACK allowance for a lone segment (40 ms); then the RTO, restarted
  // by the probe, at 200 ms doubling: +200, +400, +800, +1600.
  EXPECT_EQ(sent_at, (std::vector<int64_t>{0, 50, 250, 650, 1450, 3050}));
  EXPECT_EQ(c->Info().tail_loss_probes, 1u);
  EXPECT_EQ(c->Info().rto_events, 4u);
  EXPECT_EQ(c->Info().cwnd, c->Info().snd_mss);
  // The path heals: the next retransmission gets through and the back-off ends.
  t.la->SetFilter(nullptr);
  t.Run(3300 * kMillisecond, 10 * kMillisecond);
  const std::string lost = "lost";
  EXPECT_EQ(ReadN(*s, 4), std::vector<uint8_t>(lost.begin(), lost.end()));
  EXPECT_EQ(c->Info().backoff, 0);
}

TEST(TcpTest, RetransmissionGivesUpAfterMaxRetries) {
  TcpSettings cfg = FullBuffers();
  cfg.max_retries = 3;
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  t.la->SetFilter([](const PacketBufferPtr&) { return false; });
  ASSERT_TRUE(c->Write(AsBytes("x")).ok());
  t.Run(20 * kSecond, 50 * kMillisecond);
  EXPECT_EQ(c->state(), TcpState::kClosed);
  uint8_t b[1];
  EXPECT_TRUE(Is(c->Read(b).error(), ErrTimeout()));
}

TEST(TcpTest, SynRetransmittedThenTimesOut) {
  TcpSettings cfg = FullBuffers();
  cfg.syn_retries = 2;
  TwoStacks t(cfg);
  int syns = 0;
  t.la->SetFilter([&](const PacketBufferPtr&) {
    ++syns;
    return false;
  });
  auto c = t.a->ConnectTcp(IpAddress(), 0, t.b4, 80);
  ASSERT_TRUE(c.ok());
  t.Run(10 * kSecond, 100 * kMillisecond);
  EXPECT_EQ(syns, 3);  // 0 s, 1 s, 3 s (initial RTO 1 s, doubled)
  EXPECT_TRUE(Is((*c)->HandshakeError(), ErrTimeout()));
}

TEST(TcpTest, ZeroWindowIsProbedAndReopens) {
  TcpSettings cfg = FullBuffers();
  cfg.rcv_buf_default = 4096;
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  const auto data = Pattern(20000);
  ASSERT_TRUE(c->Write(data).ok());
  t.Run(500 * kMillisecond);
  EXPECT_EQ(c->Info().snd_wnd, 0u);
  // Full up to the window-scale granularity (256 bytes at shift 8).
  const size_t held = s->Info().recv_buffered;
  EXPECT_GT(held, 4096u - 256);
  // Probes go out while the window stays shut.
  t.Run(5 * kSecond, 10 * kMillisecond);
  EXPECT_GE(c->Info().window_probes, 2u);
  EXPECT_EQ(c->state(), TcpState::kEstablished);
  // The reader drains, but its window update is lost: a probe finds the
  // window open again.
  t.lb->SetFilter([](const PacketBufferPtr&) { return false; });
  std::vector<uint8_t> got(held);
  ASSERT_EQ(*s->Read(got), held);
  t.Pump();
  t.lb->SetFilter(nullptr);
  std::vector<uint8_t> all(got);
  while (all.size() < data.size()) {
    t.Run(200 * kMillisecond, 10 * kMillisecond);
    auto more = ReadN(*s, std::min<size_t>(4096, s->Info().recv_buffered));
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all, data);
}

class TcpSackTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpSackTest, SackRecoveryRetransmitsOnlyTheHoles) {
  TcpSettings cfg = FullBuffers();
  cfg.rack = GetParam();
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  int data_segments = 0;
  std::set<uint32_t> dropped;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (!ParseOut(p, &ip, &seg) || seg.payload.empty()) return true;
    ++data_segments;
    // Lose the 3rd and 6th segments once.
    if ((data_segments == 3 || data_segments == 6) && dropped.insert(seg.seq.value()).second) return false;
    return true;
  });
  const auto data = Pattern(10 * 1448);
  ASSERT_TRUE(c->Write(data).ok());
  // With RACK a hole is resent only once a reordering window has passed, so
  // the clock moves here (in steps shorter than the recovery timer).
  t.Run(20 * kMillisecond, kMillisecond);
  EXPECT_EQ(ReadN(*s, data.size()), data);
  const TcpInfo ci = c->Info();
  EXPECT_EQ(ci.retransmits, 2u) << "tlp=" << ci.tail_loss_probes << " lost=" << ci.lost_retransmits
                                << " rto=" << ci.rto_events;
  EXPECT_EQ(ci.rto_events, 0u);
  EXPECT_EQ(ci.fast_recoveries, 1u);
  EXPECT_FALSE(ci.in_recovery);
}

INSTANTIATE_TEST_SUITE_P(LossDetection, TcpSackTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Rack" : "DupThresh"; });

TEST(TcpTest, TailLossProbeRecoversALostFinalAckWithoutTimeout) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  ASSERT_TRUE(c->Write(Pattern(1000)).ok());
  t.Pump();
  ASSERT_EQ(ReadN(*s, 1000).size(), 1000u);
  // The only ACK for a small flight is lost; no later data would draw one.
  int dropped = 0;
  t.lb->SetFilter([&](const PacketBufferPtr&) { return dropped++ > 0; });
  ASSERT_TRUE(c->Write(Pattern(3 * 1448, 2)).ok());
  t.Run(150 * kMillisecond, kMillisecond);
  ASSERT_EQ(dropped, 2);  // the lost ACK, then the answer to the probe
  EXPECT_EQ(c->Info().tail_loss_probes, 1u);
  EXPECT_EQ(c->Info().rto_events, 0u);
  EXPECT_EQ(c->Info().send_buffered, 0u);
  EXPECT_EQ(ReadN(*s, 3 * 1448), Pattern(3 * 1448, 2));
}

TEST(TcpTest, TailLossProbeAfterLostAcksOfAFullWindowIsAnsweredAtOnce) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  // More than a window to send: a probe could carry new data.
  const auto data = Pattern(64 * 1024, 4);
  // Every ACK for the first window is lost; the peer holds all of it.
  t.lb->SetFilter([](const PacketBufferPtr&) { return false; });
  ASSERT_TRUE(c->Write(data).ok());
  t.Pump();
  t.lb->SetFilter(nullptr);
  ASSERT_GT(c->Info().send_buffered, s->Info().recv_buffered);
  // The probe must draw an answer now, not after the peer's delayed-ACK
  // timer, which a lone new segment in order would wait for.
  const Duration before_delayed_ack = t.b->tcp_settings().delayed_ack / 2;
  t.Run(before_delayed_ack, kMillisecond);
  EXPECT_EQ(c->Info().tail_loss_probes, 1u);
  EXPECT_EQ(c->Info().rto_events, 0u);
  ASSERT_EQ(s->Info().recv_buffered, data.size()) << "stalled after " << before_delayed_ack / kMillisecond << " ms";
  EXPECT_EQ(ReadN(*s, data.size()), data);
}

TEST(TcpTest, LostRetransmissionIsResentBeforeTheTimeout) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  // Warm up so the RTT estimate is small.
  ASSERT_TRUE(c->Write(Pattern(1000)).ok());
  t.Pump();
  ASSERT_EQ(ReadN(*s, 1000).size(), 1000u);
  int seen_first = 0;
  SeqNum first;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (!ParseOut(p, &ip, &seg) || seg.payload.empty()) return true;
    if (seen_first == 0) first = seg.seq;
    // The first segment and its first retransmission are both lost.
    if (seg.seq == first && seen_first++ < 2) return false;
    return true;
  });
  const auto data = Pattern(20 * 1448, 3);
  ASSERT_TRUE(c->Write(data).ok());
  t.Run(100 * kMillisecond, kMillisecond);
  EXPECT_EQ(ReadN(*s, data.size()), data);
  EXPECT_EQ(c->Info().rto_events, 0u);
  EXPECT_GE(c->Info().lost_retransmits, 1u);
}

TEST(TcpTest, NewRenoRecoveryWithoutSack) {
  TcpSettings cfg = FullBuffers();
  cfg.sack = false;
  TwoStacks t(cfg);
  auto [c, s] = t.Connect();
  int n = 0;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (!ParseOut(p, &ip, &seg) || seg.payload.empty()) return true;
    return ++n != 2;
  });
  const auto data = Pattern(10 * 1448);
  ASSERT_TRUE(c->Write(data).ok());
  t.Pump();
  EXPECT_EQ(ReadN(*s, data.size()), data);
  EXPECT_EQ(c->Info().fast_recoveries, 1u);
  EXPECT_EQ(c->Info().rto_events, 0u);
}

TEST(TcpTest, KeepAliveProbesThenTimesOutDeadPeer) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  c->SetKeepAliveIdle(10 * kSecond);
  c->SetKeepAliveInterval(1 * kSecond);
  c->SetKeepAliveCount(3);
  c->SetKeepAlive(true);
  // A live peer answers the probes.
  t.Run(15 * kSecond, 100 * kMillisecond);
  EXPECT_GE(c->Info().keepalive_probes, 1u);
  EXPECT_EQ(c->state(), TcpState::kEstablished);
  // A dead one does not.
  t.lb->SetFilter([](const PacketBufferPtr&) { return false; });
  t.Run(30 * kSecond, 100 * kMillisecond);
  EXPECT_EQ(c->state(), TcpState::kClosed);
  uint8_t b[1];
  EXPECT_TRUE(Is(c->Read(b).error(), ErrTimeout()));
}

TEST(TcpTest, ReadDeadlineOnFakeClock) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  ASSERT_FALSE(c->SetReadDeadline(t.clock->Now().Add(5 * kSecond)));
  Chan<Error> done(1);
  Task reader = Go("reader", [&, &c = c] {
    uint8_t b[4];
    done.Send(c->Read(b).error());
  });
  testing::AwaitParkedRead(*c);
  t.clock->Advance(5 * kSecond);
  EXPECT_TRUE(Is(done.Recv(), ErrTimeout()));
}

TEST(TcpTest, CloseWithUnreadDataResets) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  ASSERT_TRUE(c->Write(AsBytes("unread")).ok());
  t.Pump();
  ASSERT_FALSE(s->Close());
  t.Pump();
  EXPECT_EQ(c->state(), TcpState::kClosed);
  uint8_t b[1];
  EXPECT_TRUE(Is(c->Read(b).error(), ErrConnectionReset()));
}

TEST(TcpTest, ListenerBacklogOverflowQueuesCookieConnectionOnceThereIsRoom) {
  TwoStacks t;
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80, /*backlog=*/2);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  std::vector<std::shared_ptr<TcpEndpoint>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(*t.a->ConnectTcp(IpAddress(), 0, t.b4, 80));
  t.Pump();
  // The third SYN found the backlog full and got a cookie; its ACK found no
  // room in the accept queue and was ignored.
  EXPECT_EQ(t.b->stats().tcp_syn_cookies_sent.load(), 1u);
  EXPECT_EQ(cs[2]->state(), TcpState::kEstablished);
  ASSERT_TRUE((*l)->Accept().ok());
  ASSERT_TRUE((*l)->Accept().ok());
  // With room again, the client's data carries the cookie back in.
  ASSERT_TRUE(cs[2]->Write(AsBytes("late")).ok());
  t.Run(1100 * kMillisecond);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  uint8_t buf[8];
  auto r = (*s)->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "late");
}

TEST(TcpTest, OutOfOrderDataBeyondTheRangeCapIsDroppedNotStored) {
  TwoStacks t;
  SeqNum a_next;
  t.la->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(p, &ip, &seg)) a_next = seg.seq + seg.SeqLen();
    return true;
  });
  auto [c, s] = t.Connect();
  TcpSegment last_ack;
  t.lb->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    ParseOut(p, &ip, &last_ack);
    return false;
  });
  // A hole before every byte: each byte is a range of its own.
  auto send_byte = [&, &c = c, &s = s](uint32_t offset) {
    TcpFields f;
    f.src_port = c->id().local_port;
    f.dst_port = s->id().local_port;
    f.seq = a_next + offset;
    f.flags = kTcpAck;
    f.window = 1000;
    PacketBufferPtr p = NewPacketBuffer(1, PacketBuffer::kDefaultHeadroom);
    *p->Append(1) = 'x';
    PushTcpHeaders(*p, f, {}, t.a4, t.b4, 3);
    t.b->InjectInbound(1, p);
    const auto& o = last_ack.options;
    return o.num_sack_blocks > 0 && o.sack_blocks[0].start == f.seq;
  };
  for (uint32_t i = 0; i < SeqRangeSet::kMaxRanges; ++i) ASSERT_TRUE(send_byte(2 * i + 1)) << i;
  EXPECT_FALSE(send_byte(2 * SeqRangeSet::kMaxRanges + 1));
  EXPECT_EQ(s->state(), TcpState::kEstablished);
}

// A connection closed while its FIN cannot get through is given up after
// its orphan retries: a peer that vanished, or one that never opens its
// window again. Fifteen ordinary retries would hold it for 15 minutes.
TEST(TcpTest, OrphanThatCannotFinishIsGivenUp) {
  const std::pair<const char*, std::function<void(TwoStacks&, TcpEndpoint&, TcpEndpoint&)>> cases[] = {
      {"peer vanished",
       [](TwoStacks& t, TcpEndpoint& c, TcpEndpoint&) {
         t.la->SetFilter([](const PacketBufferPtr&) { return false; });
         ASSERT_TRUE(c.Write(Pattern(10000)).ok());
       }},
      {"peer window shut",
       [](TwoStacks& t, TcpEndpoint& c, TcpEndpoint& s) {
         s.SetReceiveBufferSize(4096);
         ASSERT_TRUE(c.Write(Pattern(100000)).ok());
         t.Run(kSecond);
         ASSERT_EQ(c.Info().snd_wnd, 0u);
       }},
  };
  for (const auto& [name, setup] : cases) {
    TwoStacks t;
    auto [c, s] = t.Connect();
    setup(t, *c, *s);
    ASSERT_FALSE(c->Close());
    ASSERT_EQ(c->state(), TcpState::kFinWait1) << name;
    t.Run(240 * kSecond, kSecond);
    EXPECT_EQ(c->state(), TcpState::kClosed) << name;
    EXPECT_EQ(c->Info().buffer_memory, 0u) << name;
  }
}

// One task serving many endpoints: the non-blocking calls never park it,
// and the callbacks say which endpoint became ready for what.
TEST(TcpTest, NonBlockingCallsAndEventCallbacks) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  s->SetReceiveBufferSize(4096);
  uint32_t c_events = 0, s_events = 0;
  const uint64_t c_id = c->wait_queue().Register(WaitQueue::kWritable, [&](uint32_t e) { c_events |= e; });
  const uint64_t s_id = s->wait_queue().Register(WaitQueue::kReadable, [&](uint32_t e) { s_events |= e; });
  std::vector<uint8_t> buf(1 << 20);
  EXPECT_TRUE(Is(s->TryRead(buf).error(), ErrWouldBlock()));

  // The peer's small window lets the send buffer fill: a write takes what
  // fits, then nothing.
  const auto data = Pattern(4 << 20);
  size_t sent = 0;
  for (;;) {
    auto w = c->TryWrite(std::span(data).subspan(sent));
    t.Pump();
    if (!w.ok()) {
      ASSERT_TRUE(Is(w.error(), ErrWouldBlock())) << w.error().Message();
      break;
    }
    ASSERT_GT(*w, 0u);
    sent += *w;
    ASSERT_LT(sent, data.size()) << "the send buffer never filled";
  }
  EXPECT_EQ(s_events, WaitQueue::kReadable);

  // Draining the reader opens the window; the acknowledgements make room
  // in the writer, which the callback reports.
  c_events = 0;
  std::vector<uint8_t> got;
  while (got.size() < sent) {
    auto r = s->TryRead(buf);
    if (r.ok()) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    } else {
      ASSERT_TRUE(Is(r.error(), ErrWouldBlock())) << r.error().Message();
    }
    t.Pump();
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_EQ(c_events, WaitQueue::kWritable);
  EXPECT_TRUE(c->TryWrite(std::span(data).subspan(sent)).ok());

  c->wait_queue().Unregister(c_id);
  s->wait_queue().Unregister(s_id);
  c_events = 0;
  ASSERT_TRUE(s->Write(AsBytes("x")).ok());
  c->SetSendBufferSize(1 << 16);
  t.Pump();
  EXPECT_EQ(c_events, 0u) << "an unregistered callback ran";
}

TEST(TcpTest, IdleConnectionReleasesItsBuffersAndGetsThemBackOnDemand) {
  TwoStacks t;
  auto [c, s] = t.Connect();
  const auto data = Pattern(50000);
  ASSERT_TRUE(c->Write(data).ok());
  ASSERT_EQ(ReadN(*s, data.size(), &t), data);
  t.Pump();
  EXPECT_GT(c->Info().buffer_memory, 0u);
  t.Run(2 * TcpEndpoint::kIdleBufferRelease);
  EXPECT_EQ(c->Info().buffer_memory, 0u);
  EXPECT_EQ(s->Info().buffer_memory, 0u);
  ASSERT_TRUE(c->Write(data).ok());
  EXPECT_EQ(ReadN(*s, data.size(), &t), data);
}

TEST(TcpTest, SegmentWithBadChecksumCountsAsChecksumError) {
  TwoStacks t;
  TcpFields f;
  f.src_port = 1000;
  f.dst_port = 80;
  f.flags = kTcpSyn;
  PacketBufferPtr p = NewPacketBuffer(0);
  PushTcpHeaders(*p, f, {}, t.a4, t.b4, 1);
  p->bytes()[sizeof(Ipv4Header) + 16] ^= 1;  // the TCP checksum; the IPv4 header stays valid
  t.b->InjectInbound(1, p);
  EXPECT_EQ(t.b->stats().bad_checksum.load(), 1u);
  EXPECT_EQ(t.b->stats().malformed_packets.load(), 0u);
  EXPECT_EQ(t.b->stats().tcp_resets_sent.load(), 0u);
}

TEST(TcpTest, WallClockStepBackDoesNotMakeThePeerDropOurSegments) {
  std::shared_ptr<SteppedWallClock> wall;
  TwoStacks t(FullBuffers(), true, 1500, [&](std::shared_ptr<qvtime::FakeClock> f) {
    wall = std::make_shared<SteppedWallClock>(std::move(f));
    return wall;
  });
  auto [c, s] = t.Connect();
  ASSERT_TRUE(c->Info().timestamps);
  ASSERT_TRUE(s->Write(AsBytes("before")).ok());
  t.Pump();
  uint8_t buf[16];
  ASSERT_EQ(*c->Read(buf), 6u);
  wall->Step(-kHour);
  ASSERT_TRUE(s->Write(AsBytes("after")).ok());
  t.Pump();
  // Taken at once: its timestamp did not go back, so PAWS kept it.
  ASSERT_NE(c->Readiness() & WaitQueue::kReadable, 0u);
  EXPECT_EQ(*c->Read(buf), 5u);
  EXPECT_EQ(s->Info().retransmits, 0u);
}

// An echoed timestamp we cannot have sent recently gives no RTT sample.
TEST(TcpTest, ImplausibleTimestampEchoIsNoRttSample) {
  for (auto [name, ecr_shift] : {std::pair{"ahead of our clock", int64_t{1000}},
                                 std::pair{"older than any timeout", int64_t{-200000}}}) {
    TwoStacks t;
    SeqNum b_next;  // b's next sequence number
    uint32_t b_ts = 0;
    t.lb->SetFilter([&](const PacketBufferPtr& p) {
      IpPacket ip;
      TcpSegment seg;
      if (ParseOut(p, &ip, &seg)) {
        b_next = seg.seq + seg.SeqLen();
        b_ts = seg.options.ts_val;
      }
      return true;
    });
    auto [c, s] = t.Connect();
    t.Run(kSecond);
    uint32_t a_ts = 0;
    SeqNum a_end;
    t.la->SetFilter([&](const PacketBufferPtr& p) {  // the data is lost; b never acknowledges it
      IpPacket ip;
      TcpSegment seg;
      if (ParseOut(p, &ip, &seg)) {
        a_ts = seg.options.ts_val;
        a_end = seg.seq + seg.SeqLen();
      }
      return false;
    });
    ASSERT_TRUE(c->Write(Pattern(100)).ok());
    t.Pump();
    const TcpInfo before = c->Info();
    TcpOptionValues o;
    o.has_timestamps = true;
    o.ts_val = b_ts;
    o.ts_ecr = static_cast<uint32_t>(a_ts + ecr_shift);
    uint8_t opts[kTcpMaxOptionsSize];
    const size_t olen = WriteTcpOptions(o, opts);
    TcpFields f;
    f.src_port = s->id().local_port;
    f.dst_port = c->id().local_port;
    f.seq = b_next;
    f.ack = a_end;
    f.flags = kTcpAck;
    f.window = 1000;
    PacketBufferPtr p = NewPacketBuffer(0);
    PushTcpHeaders(*p, f, {opts, olen}, t.b4, t.a4, 9);
    t.a->InjectInbound(1, p);
    const TcpInfo after = c->Info();
    EXPECT_EQ(after.send_buffered, 0u) << name;  // the ACK itself was taken
    EXPECT_EQ(after.srtt, before.srtt) << name;
    EXPECT_LT(after.rto, kSecond) << name;
  }
}

TEST(TcpTest, SynFloodLeavesTheListenerOpenToRealClients) {
  TwoStacks t;
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  // Real clients connect during the flood and right after it, with nothing
  // retried: each gets in on its first SYN.
  constexpr uint32_t kFlood = 30000;
  std::vector<std::shared_ptr<TcpEndpoint>> clients;
  for (uint32_t i = 0; i < kFlood; ++i) {
    t.b->InjectInbound(1, ForgedSyn(i, t.b4, 80));
    if (i % 3000 == 2999) {
      clients.push_back(*t.a->ConnectTcp(IpAddress(), 0, t.b4, 80));
      t.Pump();
    }
  }
  clients.push_back(*t.a->ConnectTcp(IpAddress(), 0, t.b4, 80));
  t.Pump();
  EXPECT_GT(t.b->stats().tcp_syn_cookies_sent.load(), kFlood - 1024);
  EXPECT_EQ(t.b->stats().tcp_syn_cookies_accepted.load(), clients.size());
  const auto data = Pattern(200000);
  for (auto& c : clients) {
    ASSERT_EQ(c->state(), TcpState::kEstablished);
    auto s = TryAccept(**l);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ((*s)->id().remote_port, c->id().local_port);
    // The options the SYN offered survived the cookie.
    const TcpInfo si = (*s)->Info();
    EXPECT_TRUE(si.sack);
    EXPECT_TRUE(si.timestamps);
    EXPECT_EQ(si.snd_wscale, 8);
    EXPECT_EQ(si.snd_mss, 1460u - 12);
    ASSERT_TRUE(c->Write(data).ok());
    EXPECT_EQ(ReadN(**s, data.size(), &t), data);
  }
  // Half-open entries made while the backlog was more than half full give
  // up within seconds, so the backlog has room again long before the two
  // minutes that seven SYN-ACKs take: a new SYN gets a queue entry, no cookie.
  t.Run(8 * kSecond, 100 * kMillisecond);
  const uint64_t cookies = t.b->stats().tcp_syn_cookies_sent.load();
  t.b->InjectInbound(1, ForgedSyn(kFlood, t.b4, 80));
  EXPECT_EQ(t.b->stats().tcp_syn_cookies_sent.load(), cookies);
}

TEST(TcpTest, ForgedOrStaleCookieAckIsReset) {
  TwoStacks t;
  auto l = t.b->ListenTcp(IpAddress::AnyV4(), 80, /*backlog=*/1);
  ASSERT_TRUE(l.ok());
  t.listeners.push_back(*l);
  t.b->InjectInbound(1, ForgedSyn(1, t.b4, 80));  // fills the backlog
  // Capture the cookie the next client gets.
  SeqNum cookie;
  t.lb->SetFilter([&](const PacketBufferPtr& p) {
    IpPacket ip;
    TcpSegment seg;
    if (ParseOut(p, &ip, &seg) && seg.Has(kTcpSyn) && seg.Has(kTcpAck)) cookie = seg.seq;
    return true;
  });
  t.la->SetFilter([](const PacketBufferPtr& p) {  // the client's ACK is lost
    IpPacket ip;
    TcpSegment seg;
    return ParseOut(p, &ip, &seg) && seg.Has(kTcpSyn);
  });
  auto c = *t.a->ConnectTcp(IpAddress(), 0, t.b4, 80);
  t.Pump();
  ASSERT_EQ(t.b->stats().tcp_syn_cookies_sent.load(), 1u);
  t.la->SetFilter(nullptr);
  t.lb->SetFilter(nullptr);
  auto ack = [&](SeqNum ack_no) {
    TcpFields f;
    f.src_port = c->id().local_port;
    f.dst_port = 80;
    f.flags = kTcpAck;
    f.ack = ack_no + 1;
    f.window = 1000;
    PacketBufferPtr p = NewPacketBuffer(0);
    PushTcpHeaders(*p, f, {}, t.a4, t.b4, 7);
    return p;
  };
  // Neither a wrong cookie nor the right one once its slots have passed
  // opens a connection; both draw a reset.
  for (auto [name, cookie_no, wait] : {std::tuple{"wrong", cookie + 1, Duration{0}},
                                         std::tuple{"stale", cookie, 2 * SynCookies::kSlot}}) {
    t.clock->Advance(wait);
    const uint64_t resets = t.b->stats().tcp_resets_sent.load();
    t.b->InjectInbound(1, ack(cookie_no));
    EXPECT_EQ(t.b->stats().tcp_resets_sent.load(), resets + 1) << name;
    EXPECT_EQ(t.b->stats().tcp_syn_cookies_accepted.load(), 0u) << name;
  }
}

}  // namespace
}  // namespace halvern::tcpip

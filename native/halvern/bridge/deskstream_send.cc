#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "halvern/bridge/deskstream_video.h"
#include "platform/rtp/wire.h"

namespace halvern::bridge {
namespace {

uint16_t RandomFirstSeq() {
  std::random_device rd;
  return uint16_t(rd() % 32767);
}

constexpr int64_t kPaceWarnEveryNs = 5 * kSecond.count();

// Warns once per 5 s per host when a frame needs more than a second of pacing.
void WarnOversize(const deskVideoEnv& env, deskVideoSession& s, size_t packets, Time now) {
  if (packets <= kDeskPaceBatchPackets) return;
  const int64_t rate = s.paceRate;
  const Duration pacing = deskBatchTime(rate) * int64_t((packets + 7) / 8 - 1);
  if (pacing <= kSecond) return;
  int64_t last = s.lastPaceWarnNs;
  if (now.UnixNano() - last <= kPaceWarnEveryNs || !s.lastPaceWarnNs.compare_exchange_strong(last, now.UnixNano()))
    return;
  env.logf("deskstream: session %d: frame of %d packets needs %v to pace at %d kbps, past %v — check the rate line: a "
           "low rate means the estimate collapsed, a normal one means the frame is oversized",
           s.id, packets, Duration(std::chrono::round<std::chrono::milliseconds>(pacing)), rate / 1000, kSecond);
}

}  // namespace

deskVideoSession::deskVideoSession(uint32_t session_id, netip::AddrPort video_addr, bool direct_migrate_ok,
                                   std::shared_ptr<rtp::Sequencer> seq)
    : id(session_id),
      videoAddr(video_addr),
      directMigrateOK(direct_migrate_ok),
      seq_(seq ? std::move(seq) : std::make_shared<rtp::Sequencer>(RandomFirstSeq())) {}

std::shared_ptr<const rtp::Packetizer> deskVideoSession::packetizer() {
  MutexLock l(packetizerMu_);
  return packetizer_;
}

void deskVideoSession::setPacketizer(std::shared_ptr<const rtp::Packetizer> p) {
  MutexLock l(packetizerMu_);
  packetizer_ = std::move(p);
}

std::shared_ptr<deskVideoTransport> deskVideoSession::videoTransport() {
  MutexLock l(transportMu_);
  return transport_;
}

std::shared_ptr<deskVideoTransport> deskVideoSession::swapTransport(std::shared_ptr<deskVideoTransport> t) {
  MutexLock l(transportMu_);
  return std::exchange(transport_, std::move(t));
}

std::shared_ptr<deskVideoTransport> deskVideoSession::swapTransportIfKind(std::shared_ptr<deskVideoTransport> t,
                                                                          std::string_view kind) {
  MutexLock l(transportMu_);
  if (!transport_ || transport_->kind() != kind) return nullptr;
  return std::exchange(transport_, std::move(t));
}

std::string deskVideoSession::transportKind() {
  std::shared_ptr<deskVideoTransport> t = videoTransport();
  return t ? std::string(t->kind()) : std::string();
}

void sendDeskFrame(const deskVideoEnv& env, netio::PacketConn& pc, deskVideoSession& s, const deskOutFrame& f) {
  const std::shared_ptr<const rtp::Packetizer> pz = s.packetizer();
  if (!pz || !f.data) return;
  std::vector<rtp::Packet> packets = pz->Packetize(*f.data, rtp::RtpTimestamp{f.rtpTimestamp});
  if (s.sentFrames % 150 == 0) {
    env.logf("deskstream: session %d: senddiag frame=%dB packets=%d sentRate=%dkbps paceRate=%dkbps codec=%s key=%v",
             s.id, f.data->size(), packets.size(), s.bwe ? s.bwe->alrStats().rate / 1000 : 0, s.paceRate / 1000,
             pz->codec() == rtp::Codec::kHEVC ? "hevc" : "h264", f.ext.IsKeyframe);
  }
  if (packets.empty()) return;
  const auto ext = encodeDeskStreamFrameExt(f.ext);
  WarnOversize(env, s, packets.size(), env.now());
  const bool direct = s.directConfirmed();
  for (size_t i = 0; i < packets.size(); ++i) {
    rtp::Packet& p = packets[i];
    p.header.timestamp = rtp::RtpTimestamp{f.rtpTimestamp};
    p.header.marker = i + 1 == packets.size();
    if (Error err = p.SetExtension(rtp::kExtFrame, ext)) {
      env.logf("deskstream: session %d: set extension: %v", s.id, err);
      return;
    }
    if (Error err = stampTWCC(p, s.bwe ? s.bwe->nextSeq() : 0)) {
      env.logf("deskstream: session %d: set twcc extension: %v", s.id, err);
    }
    const std::vector<uint8_t> wire = p.Marshal();
    s.retransmit.store(p.header.seq.value, wire, env.now());
    if (s.bwe) s.bwe->onSent(p.header, p.payload.size());
    if (Result<size_t> n = pc.WriteTo(wire, s.videoAddr); !n.ok()) {
      env.logf("deskstream: session %d: write: %v", s.id, n.error());
      return;
    }
    if ((i + 1) % kDeskPaceBatchPackets == 0 && i + 1 < packets.size()) {
      deskSleep(*env.clock, s.pacer.step(env.now(), kDeskPaceBatchBytes, s.paceRate, direct));
    }
  }
}

void sendDeskResend(const deskVideoEnv& env, netio::PacketConn& pc, deskVideoSession& s,
                    const std::vector<uint16_t>& seqs) {
  const double pace = double(s.paceRate.load());
  const int64_t rate = int64_t(s.directConfirmed() ? 6 * pace : 0.4 * pace);
  const Duration in_flight =
      std::chrono::microseconds(s.bwe ? s.bwe->stats().rtt_us : bwe::Estimator::kStartRttUs);
  const Time now = env.now();
  uint64_t missed = 0, aged = 0, overwritten = 0, sent = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    deskRetransmitBuffer::Miss why;
    std::optional<std::vector<uint8_t>> pkt = s.retransmit.takeForResend(seqs[i], now, in_flight, &why);
    if (why == deskRetransmitBuffer::Miss::kInFlight) continue;
    if (!pkt) {
      ++missed;
      (why == deskRetransmitBuffer::Miss::kAgedOut ? aged : overwritten)++;
      continue;
    }
    // Before the estimator hears of it: it takes the send time then.
    if (sent % kDeskPaceBatchPackets == 0) {
      deskSleep(*env.clock, s.resendPacer.step(env.now(), kDeskPaceBatchBytes, rate));
    }
    if (s.bwe) {
      // A resend is a new packet to the estimator: a new transport-wide number.
      Result<deskRestamped> r = restampTWCC(*pkt, *s.bwe);
      if (!r.ok()) {
        env.logf("deskstream: session %d: resend %d restamp: %v", s.id, seqs[i], r.error());
        continue;
      }
      s.bwe->onSent(r->packet.header, r->payloadLen);
      *pkt = std::move(r->wire);
    }
    if (Result<size_t> n = pc.WriteTo(*pkt, s.videoAddr); !n.ok()) {
      env.logf("deskstream: session %d: resend %d: %v", s.id, seqs[i], n.error());
      return;
    }
    s.resent.fetch_add(1);
    ++sent;
  }
  if (missed == 0) return;
  const uint64_t before = s.nackMisses.fetch_add(missed);
  const uint64_t total = before + missed;
  if (before == 0 || total / 100 != before / 100) {
    env.logf("deskstream: session %d: %d nacked packets unavailable (%d total) — age=%d overwrite=%d (maxAge=%v)", s.id,
             missed, total, aged, overwritten, kDeskResendMaxAge);
  }
}

bool queueDeskNack(const deskVideoEnv& env, deskVideoSession& s, std::string_view line) {
  Result<std::vector<uint16_t>> seqs = parseDeskNack(line);
  if (!seqs.ok()) {
    env.logf("deskstream: session %d: malformed nack: %v", s.id, seqs.error());
    return true;
  }
  if (seqs->empty() || s.resendQ.TrySend(std::move(*seqs))) return true;
  const uint64_t total = s.resendDropped.fetch_add(1) + 1;
  if (total == 1 || total % 100 == 0) {
    env.logf("deskstream: session %d: dropped %d nack requests (repair queue full) — loss is outrunning the %d%% "
             "resend budget",
             s.id, total, 40);
  }
  return false;
}

}  // namespace halvern::bridge

/*
 * Works out which video packets were lost and answers the resulting requests. The viewer's ring
 * takes packets through insert and hands them on through pop; missing, stalled and skipGap work on
 * the gap between the head and the highest packet. The host's ring stores packets under a mutex
 * and gives back copies for parsed requests. Acknowledgement and recovery state lives in atomics,
 * with 0 nanoseconds meaning no time recorded. Packet and frame numbers wrap, so their order comes
 * from differences rather than plain comparison.
 */
#include "halvern/bridge/deskstream_repair.h"

#include <algorithm>
#include <utility>

#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCtlNackFields = wire::Fields(HV_WIRE_FIELD(deskCtlNack, t), HV_WIRE_FIELD(deskCtlNack, seqs));
HV_WIRE_DEFINE(deskCtlNack, kDeskCtlNackFields)
constexpr auto kDeskCtlAckFields = wire::Fields(HV_WIRE_FIELD(deskCtlAck, t), HV_WIRE_FIELD(deskCtlAck, frameSeq));
HV_WIRE_DEFINE(deskCtlAck, kDeskCtlAckFields)
constexpr auto kDeskCtlKeyframeFields =
    wire::Fields(HV_WIRE_FIELD(deskCtlKeyframe, t), HV_WIRE_FIELD(deskCtlKeyframe, ltr, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCtlKeyframe, kDeskCtlKeyframeFields)

Result<std::vector<uint16_t>> parseDeskNack(std::string_view line) {
  deskCtlNack n;
  if (Error err = wire::Unmarshal(line, &n)) return err;
  // A message without a list gives an empty result, not an error.
  std::vector<uint16_t> seqs = n.seqs.has_value() ? std::move(*n.seqs) : std::vector<uint16_t>{};
  if (seqs.size() > kDeskNackMaxSeqs) seqs.resize(kDeskNackMaxSeqs);
  return seqs;
}

// ---- retransmit buffer ----

void deskRetransmitBuffer::store(uint16_t seq, std::span<const uint8_t> packet, Time now) {
  MutexLock l(mu_);
  Slot& s = slots_[seq & (kSlots - 1)];
  s.pkt.assign(packet.begin(), packet.end());  // reuses the slot's buffer when it is large enough
  s.seq = seq;
  s.set = true;
  s.sent = now;
  // Clears the previous occupant's resend time; otherwise takeForResend could refuse the first
  // resend of this packet as in flight.
  s.resent = Time();
}

// The low 11 bits choose the slot, so 11 and 2059 share slot 11 and the stored number tells them
// apart. A number that was never stored also reports kOverwritten. An age of exactly 1,500 ms
// still passes. The returned pointer is valid only while mu_ is held, which is why the callers
// copy the packet out.
deskRetransmitBuffer::Slot* deskRetransmitBuffer::findLocked(uint16_t seq, Time now, Miss* why) {
  Slot& s = slots_[seq & (kSlots - 1)];
  if (!s.set || s.seq != seq) {
    *why = Miss::kOverwritten;
    return nullptr;
  }
  if (now.Sub(s.sent) > kDeskResendMaxAge) {
    *why = Miss::kAgedOut;
    return nullptr;
  }
  *why = Miss::kNone;
  return &s;
}

std::optional<std::vector<uint8_t>> deskRetransmitBuffer::get(uint16_t seq, Time now, Miss* why) {
  MutexLock l(mu_);
  const Slot* s = findLocked(seq, now, why);
  if (!s) return std::nullopt;
  return s->pkt;
}

std::optional<std::vector<uint8_t>> deskRetransmitBuffer::takeForResend(uint16_t seq, Time now, Duration in_flight,
                                                                        Miss* why) {
  MutexLock l(mu_);
  Slot* s = findLocked(seq, now, why);
  if (!s) return std::nullopt;
  // The first resend passes because resent is still zero. A refusal leaves resent alone, so
  // repeated requests do not prolong the waiting time.
  if (!s->resent.IsZero() && now.Sub(s->resent) < in_flight) {
    *why = Miss::kInFlight;
    return std::nullopt;
  }
  s->resent = now;
  return s->pkt;
}

const char* deskMissReason(deskRetransmitBuffer::Miss m) {
  switch (m) {
    case deskRetransmitBuffer::Miss::kOverwritten: return "overwritten";
    case deskRetransmitBuffer::Miss::kAgedOut: return "aged_out";
    case deskRetransmitBuffer::Miss::kInFlight: return "in_flight";
    case deskRetransmitBuffer::Miss::kNone: break;
  }
  return "";
}

// ---- reorder buffer ----

namespace {
// The wrapped difference read as signed gives the order across the wrap: 2 - 65534 is 4, so 2
// comes after 65534. It holds for numbers less than 32,768 apart.
bool SeqAfter(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) > 0; }
}  // namespace

deskReorderBuffer::Inserted deskReorderBuffer::insert(rtp::Packet p) {
  Inserted r;
  const uint16_t s = p.header.seq.value;
  if (!started_) {
    next_ = highest_ = s;
    started_ = true;
  }
  if (SeqAfter(next_, s)) return r;  // late or duplicate
  // With the head at 10, packet 300 is 290 ahead and would land in slot 44, which belongs to
  // sequence 44. Nothing is changed here; the caller has to act on resetNeeded.
  if (uint16_t(s - next_) >= kSlots) {
    r.resetNeeded = true;
    return r;
  }
  const size_t i = Slot(s);
  // Within 256 numbers of the head each slot stands for one number, so an occupied slot means this
  // same packet.
  if (packets_[i].has_value()) return r;  // duplicate
  packets_[i] = std::move(p);
  ++count_;
  if (SeqAfter(s, highest_)) highest_ = s;
  r.inserted = true;
  r.repaired = !nackedAt_[i].IsZero();
  return r;
}

std::optional<rtp::Packet> deskReorderBuffer::pop() {
  if (!started_) return std::nullopt;
  const size_t i = Slot(next_);
  if (!packets_[i].has_value()) return std::nullopt;
  std::optional<rtp::Packet> p = std::exchange(packets_[i], std::nullopt);
  // The slot next serves the number 256 later; a leftover request time would mark that packet as
  // repaired and delay its first request.
  nackedAt_[i] = Time();
  --count_;
  ++next_;
  stallSince_ = Time();
  return p;
}

Duration deskReorderBuffer::stalled(Time now, bool* head_missing) {
  *head_missing = false;
  // With nothing buffered, an absent head is not known to be lost: the packet may simply not have
  // been sent yet.
  if (!started_ || count_ == 0 || packets_[Slot(next_)].has_value()) return Duration::zero();
  *head_missing = true;
  // The time counts only for the head it was taken for; a new head starts again at zero.
  if (!stallSince_.IsZero() && stallSeq_ == next_) return now.Sub(stallSince_);
  stallSince_ = now;
  stallSeq_ = next_;
  return Duration::zero();
}

std::vector<uint16_t> deskReorderBuffer::missing(Time now, bool* give_up) {
  *give_up = false;
  std::vector<uint16_t> out;
  if (!started_ || count_ == 0) return out;
  // Counts the whole gap before any request time is written, so giving up leaves the ring
  // unchanged.
  size_t empty = 0;
  for (uint16_t s = next_; SeqAfter(highest_, s); ++s) {
    if (!packets_[Slot(s)].has_value()) ++empty;
  }
  if (empty > kMaxMissing) {
    *give_up = true;
    return out;
  }
  for (uint16_t s = next_; SeqAfter(highest_, s) && out.size() < kMaxMissing; ++s) {
    const size_t i = Slot(s);
    if (packets_[i].has_value()) continue;
    if (!nackedAt_[i].IsZero() && now.Sub(nackedAt_[i]) < kRenack) continue;
    nackedAt_[i] = now;
    out.push_back(s);
  }
  return out;
}

uint16_t deskReorderBuffer::skipGap() {
  uint16_t lost = 0;
  if (!started_ || count_ == 0) return lost;
  // A positive count_ means a packet waits at or before highest_, so the loop stops there. Request
  // times are cleared on the way for the slots' next numbers.
  while (!packets_[Slot(next_)].has_value() && !SeqAfter(next_, highest_)) {
    nackedAt_[Slot(next_)] = Time();
    ++next_;
    ++lost;
  }
  stallSince_ = Time();
  return lost;
}

// ---- acknowledgements and recovery ----

void deskAckState::note(uint32_t frame_seq) {
  // The signed difference drops older frames: after 5, 0xFFFFFFF8 gives -13 and is ignored. The
  // number is stored before haveAcked, so a reader that sees the flag finds a noted number.
  if (haveAcked && int32_t(frame_seq - ackedFrameSeq.load()) < 0) return;
  ackedFrameSeq = frame_seq;
  haveAcked = true;
}

std::optional<uint32_t> deskOldestAcked(const std::vector<std::optional<uint32_t>>& acked) {
  if (acked.empty()) return std::nullopt;
  for (const auto& a : acked) {
    if (!a.has_value()) return std::nullopt;
  }
  // First finds the newest number by forward distance, then the one furthest behind it. For {2,
  // 0xFFFFFFFE, 1} the newest is 2 and the distances are 0, 4 and 1, so 0xFFFFFFFE is the oldest.
  // This needs all the numbers to lie within half the 32-bit range.
  uint32_t newest = *acked[0];
  for (const auto& a : acked) {
    if (uint32_t(*a - newest) < 0x8000'0000u) newest = *a;
  }
  uint32_t oldest = newest;
  for (const auto& a : acked) {
    if (uint32_t(newest - oldest) < uint32_t(newest - *a)) oldest = *a;
  }
  return oldest;
}

namespace {
bool WithinSpacing(int64_t last_ns, Time now) { return last_ns != 0 && now.UnixNano() - last_ns < 2 * kSecond.count(); }
}  // namespace

// Refusals in the join hold or during a wait leave deferred untouched; only one inside the spacing
// is remembered for takeDeferred.
bool deskRecoveryState::acceptRequest(Time now) {
  if (joinHeld || awaitingRecovery) return false;
  if (WithinSpacing(lastRecoverySentNs, now)) {
    deferred = true;
    return false;
  }
  deferred = false;
  awaitingRecovery = true;
  recoveryRequestedAtNs = now.UnixNano();
  return true;
}

bool deskRecoveryState::takeDeferred(Time now) {
  // The spacing is tested before acceptRequest, and deferred is cleared only once the request is
  // taken, so a join hold at this moment does not lose it.
  return deferred && !WithinSpacing(lastRecoverySentNs, now) && acceptRequest(now);
}

void deskRecoveryState::recoveryWritten(Time now) {
  // A recovery frame after the request answers it.
  deferred = false;
  awaitingRecovery = false;
  recoveryRequestedAtNs = 0;
  lastRecoverySentNs = now.UnixNano();
}

// A recovering frame passes but does not end the wait; recoveryWritten does that. kResume clears
// the wait, so it comes once and later frames get kSend.
deskRecoveryState::Gate deskRecoveryState::gate(Time now, bool recovers, bool on_tcp) {
  if (!awaitingRecovery || recovers || !on_tcp) return Gate::kSend;
  const int64_t at = recoveryRequestedAtNs;
  // A zero time can be seen between acceptRequest's two stores; without this test the wait would
  // be measured from 1970 and end at once.
  if (at != 0 && now.UnixNano() - at > 3 * kSecond.count()) {
    awaitingRecovery = false;
    recoveryRequestedAtNs = 0;
    return Gate::kResume;
  }
  return Gate::kDrop;
}

}  // namespace halvern::bridge

/*
 * OnSent files packets under unwrapped 64-bit numbers; Resolve finds the reported ones by the same
 * numbering and removes them. The highest number sent anchors both, so a send must be recorded
 * before its feedback is resolved.
 */
#include "platform/bwe/send_history.h"

#include <cstdint>
#include <vector>

namespace halvern::bwe {
namespace {

// Packets older than this are never reported on: feedback comes every 50 ms.
constexpr int64_t kHistoryUs = 10'000'000;

}  // namespace

int64_t SendHistory::Unwrap(uint16_t seq) const {
  if (!highest_) return seq;
  // The signed 16-bit difference picks the nearest number: with 65535 as the highest, 0 is +1 and
  // becomes 65536.
  return *highest_ + int16_t(uint16_t(seq - uint16_t(*highest_)));
}

void SendHistory::OnSent(uint16_t seq, size_t bytes, int64_t send_us) {
  const int64_t u = Unwrap(seq);
  sent_[u] = Sent{send_us, bytes};
  if (!highest_ || u > *highest_) highest_ = u;
  while (!sent_.empty() && sent_.begin()->second.send_us < send_us - kHistoryUs) sent_.erase(sent_.begin());
}

std::vector<PacketResult> SendHistory::Resolve(const rtp::TransportFeedback& fb) {
  const auto raw = uint32_t(fb.reference_time) & 0xFFFFFF;
  if (!last_reference_) {
    reference_units_ = fb.reference_time;
  } else {
    // Shifting up and back sign-extends the 24-bit difference, so 0x7FFFFF to 0x800000 counts as
    // +1.
    reference_units_ += int32_t((raw - *last_reference_) << 8) >> 8;
  }
  last_reference_ = raw;

  std::vector<PacketResult> out;
  int64_t arrival_us = reference_units_ * rtp::kReferenceUnitUs;
  const int64_t base = Unwrap(fb.base_seq);
  for (size_t k = 0; k < fb.packets.size(); ++k) {
    const rtp::PacketStatus& p = fb.packets[k];
    // Each delta builds on the one before, so the sum advances even for packets no longer in the
    // history.
    if (p.received) arrival_us += int64_t(p.delta) * rtp::kDeltaUnitUs;
    auto it = sent_.find(base + int64_t(k));
    if (it == sent_.end()) continue;
    PacketResult r{it->second.send_us, it->second.bytes, std::nullopt};
    if (p.received) r.arrival_us = arrival_us;
    out.push_back(r);
    sent_.erase(it);
  }
  return out;
}

}  // namespace halvern::bwe

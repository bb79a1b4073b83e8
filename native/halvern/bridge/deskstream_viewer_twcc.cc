// The viewer's half of transport-wide feedback: the arrival of each video
// packet, "ctl.twcc" every 50 ms, and the host's announced rate.
#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/deskstream_twcc.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/wire.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// The default of 0 doubles as "no rate given", which handleViewerRate ignores.
struct deskViewerRate {
  int64_t bps = 0;
};
constexpr auto kDeskViewerRateFields = wire::Fields(HV_WIRE_FIELD(deskViewerRate, bps));
HV_WIRE_DEFINE(deskViewerRate, kDeskViewerRateFields)

void recordViewerArrival(deskViewerSession& s, const rtp::Packet& p) {
  const rtp::Extension* e = p.FindExtension(rtp::kExtTransportSeq);
  // The sequence number is two bytes, high byte first: 0x12, 0x34 reads as 0x1234. Packets without
  // it are left out of the feedback.
  if (!e || e->data.size() < 2) return;
  const uint16_t seq = uint16_t(e->data[0] << 8 | e->data[1]);
  // The time is taken before the lock, so waiting for twccMu does not count as network delay.
  const int64_t arrival_us = s.env.now().UnixNano() / 1000;
  MutexLock l(s.twccMu);
  if (s.twcc) s.twcc->Record(p.header.ssrc, seq, arrival_us);
}

void sendViewerFeedback(deskViewerSession& s) {
  // Reports are built under twccMu but encoded and written after it is released, so a slow write
  // does not hold up recordViewerArrival.
  std::vector<rtp::TransportFeedback> built;
  {
    MutexLock l(s.twccMu);
    if (s.twcc) built = s.twcc->Build();
  }
  for (const rtp::TransportFeedback& fb : built) {
    Result<rtp::Bytes> wire_fb = rtp::MarshalFeedback(fb);
    // One report that fails to encode is skipped and the rest are still sent.
    if (!wire_fb.ok()) continue;
    Result<std::string> text = deskEncodeTWCC(std::vector<uint8_t>(wire_fb->begin(), wire_fb->end()));
    if (!text.ok()) continue;
    // A broken connection is the control loop's to notice.
    if (s.writeJSON(deskCtlTWCC{.fb = *text})) return;
  }
}

void viewerFeedbackLoop(const std::shared_ptr<deskViewerSession>& s) {
  qvtime::Ticker tick = s->env.clock->NewTicker(kDeskFeedbackInterval);
  for (;;) {
    Time at;
    bool ok = false;
    if (Select(Recv(s->done), Recv(tick.C, &at, &ok)) == 0) break;
    // A tick can be picked up just as the session ends, so the state is checked again before
    // writing.
    if (!s->isDone()) sendViewerFeedback(*s);
  }
  if (tick.ctl) tick.ctl->Stop();
}

void handleViewerRate(deskViewerSession& s, std::string_view line) {
  deskViewerRate r;
  // A line that does not parse, or a rate of 0 or less, leaves the previous hostTarget in force.
  if (wire::Unmarshal(line, &r) || r.bps <= 0) return;
  MutexLock l(s.mu);
  s.hostTarget = r.bps;
}

}  // namespace halvern::bridge

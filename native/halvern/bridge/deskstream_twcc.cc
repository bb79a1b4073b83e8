// Transport-wide feedback between viewer and host: the viewer records when
// each video packet arrived and sends "ctl.twcc" every 50 ms; the host feeds
// it to its estimator and applies a target that moved enough.
#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/wire.h"
#include "types/wire/record.h"

namespace halvern::bridge {

// Viewer to host; `fb` is the Base64 of one marshalled feedback packet.
struct deskCtlTWCC {
  std::string t = "ctl.twcc";
  std::string fb;
};
constexpr auto kDeskCtlTWCCFields = wire::Fields(HV_WIRE_FIELD(deskCtlTWCC, t), HV_WIRE_FIELD(deskCtlTWCC, fb));
HV_WIRE_DEFINE(deskCtlTWCC, kDeskCtlTWCCFields)

struct deskViewerRate {
  int64_t bps = 0;
};
constexpr auto kDeskViewerRateFields = wire::Fields(HV_WIRE_FIELD(deskViewerRate, bps));
HV_WIRE_DEFINE(deskViewerRate, kDeskViewerRateFields)

namespace {

// Standard Base64 with padding: the codec's form of bytes in a JSON string.
Result<std::vector<uint8_t>> DecodeBase64(const std::string& text) {
  std::vector<uint8_t> out;
  HV_ASSIGN_OR_RETURN(std::string quoted, wire::Marshal(text));
  HV_RETURN_IF_ERROR(wire::Unmarshal(quoted, &out));
  return out;
}

Result<std::string> EncodeBase64(const std::vector<uint8_t>& bytes) {
  std::string out;
  HV_ASSIGN_OR_RETURN(std::string quoted, wire::Marshal(bytes));
  HV_RETURN_IF_ERROR(wire::Unmarshal(quoted, &out));
  return out;
}

}  // namespace

// ---- host ----

void handleDeskTWCC(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  if (!h) return;
  const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h);
  if (!est) return;
  const deskVideoEnv env = deskEnvOf(b);
  deskCtlTWCC msg;
  if (Error err = wire::Unmarshal(line, &msg)) {
    env.logf("deskstream: session %d: malformed twcc: %v", s.id, err);
    return;
  }
  Result<std::vector<uint8_t>> raw = DecodeBase64(msg.fb);
  if (!raw.ok()) {
    env.logf("deskstream: session %d: twcc base64: %v", s.id, raw.error());
    return;
  }
  Result<std::vector<rtp::TransportFeedback>> fb = rtp::ParseTransportFeedback(*raw);
  if (!fb.ok()) {
    env.logf("deskstream: session %d: twcc rtcp: %v", s.id, fb.error());
    return;
  }
  if (!fb->empty()) {
    if (Error err = est->onFeedback(*fb)) {
      env.logf("deskstream: session %d: twcc feedback: %v", s.id, err);
      return;
    }
  }
  h->refreshNativeRateEligibility();
  if (const int64_t r = est->maybePushRate(env.now()); r > 0 && b) applyDeskBitrate(*b, h, r);
}

// ---- viewer ----

void recordViewerArrival(deskViewerSession& s, const rtp::Packet& p) {
  const rtp::Extension* e = p.FindExtension(rtp::kExtTransportSeq);
  if (!e || e->data.size() < 2) return;
  const uint16_t seq = uint16_t(e->data[0] << 8 | e->data[1]);
  const int64_t arrival_us = s.env.now().UnixNano() / 1000;
  MutexLock l(s.twccMu);
  if (s.twcc) s.twcc->Record(p.header.ssrc, seq, arrival_us);
}

void sendViewerFeedback(deskViewerSession& s) {
  std::vector<rtp::TransportFeedback> built;
  {
    MutexLock l(s.twccMu);
    if (s.twcc) built = s.twcc->Build();
  }
  for (const rtp::TransportFeedback& fb : built) {
    Result<rtp::Bytes> wire_fb = rtp::MarshalFeedback(fb);
    if (!wire_fb.ok()) continue;
    Result<std::string> text = EncodeBase64(std::vector<uint8_t>(wire_fb->begin(), wire_fb->end()));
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
    if (!s->isDone()) sendViewerFeedback(*s);
  }
  if (tick.ctl) tick.ctl->Stop();
}

void handleViewerRate(deskViewerSession& s, std::string_view line) {
  deskViewerRate r;
  if (wire::Unmarshal(line, &r) || r.bps <= 0) return;
  MutexLock l(s.mu);
  s.hostTarget = r.bps;
}

}  // namespace halvern::bridge

// The host's half of transport-wide feedback: "ctl.twcc" into the
// estimator, and a target that moved enough applied.
#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_twcc.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "platform/rtp/rtcp_twcc.h"
#include "types/wire/record.h"

namespace halvern::bridge {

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
  Result<std::vector<uint8_t>> raw = deskDecodeTWCC(msg.fb);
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

}  // namespace halvern::bridge

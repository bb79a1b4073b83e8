// The repair messages of a host session (acks, nacks, key frame requests)
// and the encoder's intra-refresh choice over the sessions.
#include <memory>
#include <string_view>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_repair.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

void RequestDeskRefresh(Bridge& b, deskStreamHost& h, deskVideoSession& v) {
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c) return;
  const int64_t token = hostMinAckedNativeSeq(h);
  if (Error err = c->RequestRefresh(token)) {
    b.backendLogf("deskstream: session %d: request refresh (acked=%d): %v", v.id, token, err);
  }
}

}  // namespace

void handleDeskAck(deskSession& s, std::string_view line) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  if (!v) return;
  deskCtlAck a;
  if (Error err = wire::Unmarshal(line, &a)) {
    std::shared_ptr<deskStreamHost> h;
    deskEnvOf(deskBridgeOf(s, &h)).logf("deskstream: session %d: malformed ack: %v", s.id, err);
    return;
  }
  v->ack.note(a.frameSeq);
}

void handleDeskNack(deskSession& s, std::string_view line) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  if (!v) return;
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  // Loss that outruns the resend budget is congestion.
  if (!queueDeskNack(deskEnvOf(b), *v, line) && b) deskNoteExternalCongestion(*b, h, s.id, "resend queue full");
}

void handleDeskKeyframe(deskSession& s, std::string_view line) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  const deskVideoEnv env = deskEnvOf(b);
  if (!v || !v->recovery.acceptRequest(env.now())) return;
  deskCtlKeyframe k;
  const bool ltr = !wire::Unmarshal(line, &k) && k.ltr;
  env.logf(ltr ? "deskstream: session %d: viewer requested LTR recovery frame"
               : "deskstream: session %d: viewer requested IDR keyframe",
           s.id);
  if (!b) {
    v->sendQ.needKeyframe = true;
  } else if (ltr) {
    RequestDeskRefresh(*b, *h, *v);
  } else {
    requestDeskKeyframe(*b, *v);
  }
}

void applyDeskIntraRefresh(Bridge& b, const std::shared_ptr<deskStreamHost>& h) {
  if (!h->intraRefresh) return;
  {
    MutexLock l(h->mu);
    if (h->sessions.empty()) return;
  }
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  DeskIntraRefreshSetter* setter = c ? c->IntraRefresh() : nullptr;
  if (!setter) return;
  if (Error err = setter->SetIntraRefresh(false)) {
    b.backendLogf("deskstream: intra-refresh switch to %v failed: %v", false, err);
    return;
  }
  h->intraRefresh = false;
  b.userLogf("deskstream: encoder intra-refresh OFF (all viewers direct — ordinary on-demand IDRs)");
}

}  // namespace halvern::bridge

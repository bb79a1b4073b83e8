// The host's codec: the vote over its viewers' decoders and the switch it
// asks of the capturer.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_codec.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_video_host.h"

namespace halvern::bridge {

namespace {

// The choice over every listed session, and `joining` when given.
deskCodecChoice ChooseLocked(deskStreamHost& h, const deskSession* joining) HV_REQUIRES(h.mu) {
  std::vector<deskViewerCodecCaps> viewers;
  for (const auto& [id, s] : h.sessions) {
    if (s.get() != joining) viewers.push_back({s->codecCaps.codecs, s->codecCaps.prefer});
  }
  if (joining) viewers.push_back({joining->codecCaps.codecs, joining->codecCaps.prefer});
  const std::vector<std::string> encode = h.info.EncodeCodecs.has_value() ? *h.info.EncodeCodecs : std::vector<std::string>{};
  return deskChooseHostCodec(encode, h.info.Codec, viewers, &h.codecDowngraded);
}

std::string HostCodecLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  const std::string c = deskNormalizeCodec(h.info.Codec);
  return c.empty() ? "h264" : c;
}

void BroadcastCodec(Bridge& b, const std::vector<std::shared_ptr<deskSession>>& sessions, const std::string& codec) {
  const std::string line = R"({"t":"ctl.codec","codec":")" + codec + R"("})";
  for (const std::shared_ptr<deskSession>& s : sessions) {
    if (Error err = s->ctl->WriteTimed(line, 2 * kSecond)) {
      b.backendLogf("deskstream: session %d: codec notify: %v", s->id, err);
      (void)s->ctl->conn().Close();
    }
  }
}

}  // namespace

std::string normalizeDeskCodec(std::string_view codec) { return deskNormalizeCodec(codec); }

bool negotiateDeskCodecLocked(deskStreamHost& h, const deskSession& joining) { return ChooseLocked(h, &joining).change; }

void applyDeskCodecChange(Bridge& b, const std::shared_ptr<deskStreamHost>& h) {
  std::shared_ptr<DeskCapturer> capturer = DeskServices::Of(b).Capturer();
  if (!capturer) return;
  deskCodecChoice choice;
  std::string current;
  {
    MutexLock l(h->mu);
    choice = ChooseLocked(*h, nullptr);
    current = HostCodecLocked(*h);
  }
  if (!choice.change) return;
  if (Error err = capturer->SetCodec(choice.codec)) {
    b.backendLogf("deskstream: capturer refused codec %s: %v — stream stays on %s and viewers that cannot decode it "
                  "will show no picture",
                  choice.codec, err, current);
    return;
  }
  std::vector<std::shared_ptr<deskSession>> sessions;
  {
    MutexLock l(h->mu);
    h->info.Codec = choice.codec;
    for (const auto& [id, s] : h->sessions) sessions.push_back(s);
  }
  for (const std::shared_ptr<deskSession>& s : sessions) {
    const std::shared_ptr<deskVideoSession> v = s->videoPath();
    if (!v) continue;
    v->setPacketizer(newDeskPacketizer(choice.codec, s->id, v->sequencer()));
    v->sendQ.needKeyframe = true;
  }
  BroadcastCodec(b, sessions, choice.codec);
  if (Error err = capturer->RequestKeyframe()) b.backendLogf("deskstream: keyframe after codec change: %v", err);
  b.userLogf("deskstream: codec switched to %s", choice.codec);
}

deskPacketizerParams newDeskPacketizerParams(std::string_view codec, uint32_t ssrc) {
  thread_local std::mt19937 rng{std::random_device{}()};
  deskPacketizerParams p;
  p.firstSeq = static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 32766)(rng));
  p.h265 = deskNormalizeCodec(codec) == "hevc";
  p.payloadType = deskPayloadType(codec);
  p.ssrc = ssrc;
  p.firstTimestamp = std::uniform_int_distribution<uint32_t>()(rng);
  return p;
}

}  // namespace halvern::bridge

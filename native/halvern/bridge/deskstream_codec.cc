#include "halvern/bridge/deskstream_codec.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "platform/rtp/wire.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

std::string deskNormalizeCodec(std::string_view codec) {
  const std::string c = ascii::Lower(ascii::TrimSpace(codec));
  if (c == "h264" || c == "avc" || c == "h.264") return "h264";
  if (c == "h265" || c == "hevc" || c == "h.265") return "hevc";
  return "";
}

std::set<std::string> deskCodecSet(const std::vector<std::string>& codecs) {
  std::set<std::string> s;
  for (const std::string& c : codecs) {
    if (std::string n = deskNormalizeCodec(c); !n.empty()) s.insert(std::move(n));
  }
  return s;
}

std::string deskNegotiateCodec(const std::vector<std::string>& encode, const std::vector<deskViewerCodecCaps>& viewers) {
  const std::set<std::string> host = deskCodecSet(encode);
  const bool host_h264 = host.empty() || host.count("h264");
  const bool host_hevc = host.count("hevc");
  bool all_h264 = !viewers.empty(), all_hevc = !viewers.empty();
  for (const deskViewerCodecCaps& v : viewers) {
    const std::set<std::string> d = deskCodecSet(v.Decode);
    if (d.empty()) {
      all_hevc = false;  // a viewer that names nothing decodes H.264 only
      continue;
    }
    all_h264 = all_h264 && d.count("h264");
    all_hevc = all_hevc && d.count("hevc");
  }
  const bool h264_ok = host_h264 && all_h264, hevc_ok = host_hevc && all_hevc;
  // Tallies in the order each codec got its first counted vote.
  std::vector<std::pair<std::string, int>> votes;
  for (const deskViewerCodecCaps& v : viewers) {
    const std::string p = deskNormalizeCodec(v.Prefer);
    if (!((p == "h264" && h264_ok) || (p == "hevc" && hevc_ok))) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&p](const auto& e) { return e.first == p; });
    if (it == votes.end()) {
      votes.emplace_back(p, 1);
    } else {
      ++it->second;
    }
  }
  if (votes.empty()) return hevc_ok ? "hevc" : "h264";
  // max_element keeps the first of equal tallies.
  return std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

deskCodecChoice deskChooseHostCodec(const std::vector<std::string>& encode, std::string_view current,
                                    const std::vector<deskViewerCodecCaps>& viewers, bool* downgraded) {
  std::string c = deskNegotiateCodec(encode, viewers);
  const std::string now = deskNormalizeCodec(current);
  if (*downgraded) {
    c = "h264";
  } else if (c == "h264" && now == "hevc") {
    *downgraded = true;
  }
  return deskCodecChoice{c, c != now};
}

std::vector<std::string> deskLocalDecodeCodecs(std::string_view caps_json, std::string* problem) {
  std::vector<std::string> out = {"h264"};
  deskSinkCaps caps;
  if (Error err = wire::Unmarshal(caps_json, &caps)) {
    *problem = err.Message();
    return out;
  }
  if (caps.decodeCodecs.has_value() && deskCodecSet(*caps.decodeCodecs).count("hevc")) out.push_back("hevc");
  return out;
}

rtp::Codec deskRTPCodec(std::string_view codec) {
  return deskNormalizeCodec(codec) == "hevc" ? rtp::Codec::kHEVC : rtp::Codec::kH264;
}

uint8_t deskPayloadType(std::string_view codec) {
  return deskRTPCodec(codec) == rtp::Codec::kHEVC ? rtp::kPayloadTypeHEVC : rtp::kPayloadTypeH264;
}

std::shared_ptr<const rtp::Packetizer> newDeskPacketizer(std::string_view codec, uint32_t session_id,
                                                         std::shared_ptr<rtp::Sequencer> seq) {
  return std::make_shared<const rtp::Packetizer>(deskRTPCodec(codec), deskPayloadType(codec),
                                                 rtp::SessionSSRC(rtp::kVideoSSRCBase, session_id), std::move(seq));
}

std::unique_ptr<rtp::Depacketizer> newDeskDepacketizer(std::string_view codec) {
  return rtp::NewDepacketizer(deskRTPCodec(codec));
}

// ---- the host's codec ----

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
  std::shared_ptr<DeskCapturer> capturer = DeskVideoBridge::Capturer(b);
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

}  // namespace halvern::bridge

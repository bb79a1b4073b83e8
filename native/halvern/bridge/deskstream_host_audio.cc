// The host's audio: packets from the capturer to every listening session's
// video path, and the viewers' mute requests that start and stop capture.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_video.h"
#include "platform/rtp/packet.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

constexpr Duration kDeskAudioAckTimeout = std::chrono::seconds(5);

// Sessions that carry audio and have not muted it.
int listeningSessionsLocked(deskStreamHost& h) HV_REQUIRES(h.mu) {
  int n = 0;
  for (const auto& entry : h.sessions) n += entry.second->audioOn && !entry.second->audioMute ? 1 : 0;
  return n;
}

bool sessionOpenLocked(deskStreamHost& h, const deskSession& s) HV_REQUIRES(h.mu) {
  auto it = h.sessions.find(s.id);
  return it != h.sessions.end() && it->second.get() == &s;
}

}  // namespace

std::vector<uint8_t> buildDeskAudioRTP(deskVideoSession& s, const deskAudioOut& a) {
  rtp::Packet p;
  p.header.marker = true;
  p.header.payload_type = rtp::kPayloadTypeOpus;
  p.header.seq = rtp::RtpSeq{static_cast<uint16_t>(s.audioSeq.fetch_add(1) + 1)};
  p.header.timestamp = rtp::RtpTimestamp{a.rtpTimestamp};
  p.header.ssrc = rtp::SessionSSRC(rtp::kAudioSSRCBase, s.id);
  p.payload = a.data;
  return p.Marshal();
}

void Bridge::OnDeskAudio(std::span<const uint8_t> packet, const std::string& meta) {
  if (packet.empty()) return;
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  if (!h) return;
  deskAudioMeta m;
  if (!meta.empty()) {
    if (Error err = wire::Unmarshal(meta, &m)) {
      backendLogf("deskstream: malformed audio meta: %v", err);
      return;
    }
  }
  std::vector<std::shared_ptr<deskVideoSession>> targets;
  {
    MutexLock l(h->mu);
    for (const auto& entry : h->sessions) {
      const deskSession& s = *entry.second;
      if (!s.audioOn || s.audioMute) continue;
      if (std::shared_ptr<deskVideoSession> v = entry.second->videoPath()) targets.push_back(std::move(v));
    }
  }
  const uint32_t ts = deskAudioTimestamp(m.CaptureTimeUs);
  for (const std::shared_ptr<deskVideoSession>& v : targets) {
    (void)v->audioQ.push(deskAudioOut{.data = std::vector<uint8_t>(packet.begin(), packet.end()), .rtpTimestamp = ts});
  }
}

// ---- mute requests ----

void stopDeskAudioCapture(DeskServices& d) {
  std::shared_ptr<DeskAudioCapturer> audio = d.AudioCapturer();
  if (!audio) return;
  if (Error err = audio->Stop()) d.Env().logf("deskstream: audio capturer stop: %v", err);
}

void serveDeskAudioMute(Bridge& b, deskStreamHost& h, deskSession& s, std::string_view line) {
  deskCtlAudioMute req;
  // A request that does not decode counts as an unmute without identifier.
  if (wire::Unmarshal(line, &req)) req = {};
  const bool muted = req.muted.value_or(false);
  auto ack = [&](bool ok, std::string error) {
    const deskCtlAudioMute reply{.muted = muted, .id = req.id, .ok = ok, .error = std::move(error)};
    Result<std::string> json = wire::Marshal(reply);
    Error err = json.ok() ? s.ctl->WriteTimed(*json, kDeskAudioAckTimeout) : json.error();
    if (err) b.backendLogf("deskstream: session %d: audio mute ack: %v", s.id, err);
  };

  if (!s.audioOn) return ack(true, "");
  bool stop = false, start = false;
  {
    MutexLock l(h.mu);
    if (muted == s.audioMute) {
      // Nothing changes; the capturer is left alone.
    } else if (muted) {
      s.audioMute = true;
      if (listeningSessionsLocked(h) == 0 && h.audioCapturing) {
        h.audioCapturing = false;
        stop = true;
      }
    } else {
      s.audioMute = false;
      if (!h.audioCapturing) {
        if (listeningSessionsLocked(h) > 0) h.audioCapturing = true;
        start = true;
      }
    }
  }
  if (stop) stopDeskAudioCapture(b);
  if (!start) return ack(true, "");

  std::shared_ptr<DeskAudioCapturer> capturer = DeskServices::Of(b).AudioCapturer();
  Result<std::string> started = capturer ? capturer->Start(wire::Marshal(deskAudioCaptureConfig{}).value_or("{}"))
                                         : Result<std::string>(Error::New("no audio capturer registered"));
  if (!started.ok()) {
    {
      MutexLock l(h.mu);
      h.audioCapturing = false;
      s.audioMute = true;
    }
    b.backendLogf("deskstream: session %d: audio capture restart failed (%s): %v", s.id, "", started.error());
    return ack(false, started.error().Message());
  }
  bool listened = false, others_listen = false;
  {
    MutexLock l(h.mu);
    listened = sessionOpenLocked(h, s) && h.audioCapturing;
    if (!listened && h.audioCapturing) {
      // The session closed meanwhile. The capture may serve sessions that
      // unmuted since; with none left it must not run on.
      others_listen = listeningSessionsLocked(h) > 0;
      if (!others_listen) h.audioCapturing = false;
    }
  }
  if (listened) return ack(true, "");
  if (!others_listen) stopDeskAudioCapture(b);
  ack(false, "session closed during unmute");
}

void handleDeskAudioMute(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h = s.host.lock();
  if (!h || !h->bridge) return;
  serveDeskAudioMute(*h->bridge, *h, s, line);
}

}  // namespace halvern::bridge

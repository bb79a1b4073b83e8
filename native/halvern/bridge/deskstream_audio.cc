#include "halvern/bridge/deskstream_audio.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/packet.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskAudioMetaFields = wire::Fields(HV_WIRE_FIELD_AS(deskAudioMeta, CaptureTimeUs, "t"),
                                                   HV_WIRE_FIELD_AS(deskAudioMeta, SampleRate, "s"),
                                                   HV_WIRE_FIELD_AS(deskAudioMeta, Channels, "c"));
HV_WIRE_DEFINE(deskAudioMeta, kDeskAudioMetaFields)

constexpr auto kDeskAudioStatsFields =
    wire::Fields(HV_WIRE_FIELD(deskAudioStats, sub), HV_WIRE_FIELD(deskAudioStats, drop),
                 HV_WIRE_FIELD(deskAudioStats, plc), HV_WIRE_FIELD(deskAudioStats, err),
                 HV_WIRE_FIELD(deskAudioStats, realign), HV_WIRE_FIELD(deskAudioStats, depth));
HV_WIRE_DEFINE(deskAudioStats, kDeskAudioStatsFields)

namespace {

constexpr int64_t kAudioClock = 48'000;
constexpr Duration kDeskAudioAckTimeout = std::chrono::seconds(5);

// What the viewer's audio sink is started with.
struct deskAudioSinkParams {
  int64_t sessionId = 0;
  std::string codec;
  int64_t sampleRate = 0;
  int64_t channels = 0;
};
constexpr auto kDeskAudioSinkParamsFields =
    wire::Fields(HV_WIRE_FIELD(deskAudioSinkParams, sessionId), HV_WIRE_FIELD(deskAudioSinkParams, codec),
                 HV_WIRE_FIELD(deskAudioSinkParams, sampleRate), HV_WIRE_FIELD(deskAudioSinkParams, channels));
HV_WIRE_DEFINE(deskAudioSinkParams, kDeskAudioSinkParamsFields)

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

uint32_t deskAudioTimestamp(int64_t capture_us) {
  if (capture_us <= 0) return 0;
  const int64_t ts = capture_us / 1'000'000 * kAudioClock + capture_us % 1'000'000 * kAudioClock / 1'000'000;
  return static_cast<uint32_t>(ts);
}

bool deskAudioQueue::push(deskAudioOut a) {
  // The capturer's thread is the one producer, so a queue seen full stays
  // full until the oldest packet is taken out.
  if (q.Len() >= q.Cap()) {
    deskAudioOut oldest;
    (void)q.TryRecv(&oldest);
  }
  return q.TrySend(std::move(a));
}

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

std::shared_ptr<DeskAudioCapturer> DeskAudioBridge::Capturer(Bridge& b) {
  MutexLock l(b.mu_);
  return b.desk_audio_capturer_;
}

void DeskAudioBridge::StopCapture(Bridge& b) { b.stopDeskAudioCapture(); }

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
  if (stop) DeskAudioBridge::StopCapture(b);
  if (!start) return ack(true, "");

  std::shared_ptr<DeskAudioCapturer> capturer = DeskAudioBridge::Capturer(b);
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
  if (!others_listen) DeskAudioBridge::StopCapture(b);
  ack(false, "session closed during unmute");
}

void handleDeskAudioMute(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h = s.host.lock();
  if (!h || !h->bridge) return;
  serveDeskAudioMute(*h->bridge, *h, s, line);
}

// ---- viewer ----

deskAudioStats parseDeskAudioStats(std::string_view text, bool* valid) {
  deskAudioStats st;
  *valid = !text.empty() && !wire::Unmarshal(text, &st);
  return *valid ? st : deskAudioStats{};
}

std::string deskAudioDiagSuffix(const deskTimingReport& r) {
  if (r.AudioDrops == 0 && r.AudioPLC == 0 && r.AudioErrors == 0 && r.AudioRealigns == 0) return "";
  return Sprintf(" | audio: drop/s=%d plc/s=%d err/s=%d realign/s=%d depth=%dms", r.AudioDrops, r.AudioPLC,
                 r.AudioErrors, r.AudioRealigns, r.AudioDepthMs);
}

void deskAudioStatsDelta::apply(std::string_view text, deskTimingReport& r) {
  bool valid = false;
  const deskAudioStats now = parseDeskAudioStats(text, &valid);
  if (!valid) return;
  if (have_) {
    r.AudioSubmits = now.sub - prev_.sub;
    r.AudioDrops = now.drop - prev_.drop;
    r.AudioPLC = now.plc - prev_.plc;
    r.AudioErrors = now.err - prev_.err;
    r.AudioRealigns = now.realign - prev_.realign;
  }
  r.AudioDepthMs = now.depth * 1000 / kAudioClock;
  prev_ = now;
  have_ = true;
}

bool startViewerAudio(deskViewerSession& s, const deskCtlWelcome& w) {
  if (!w.audioEnabled) return false;
  std::shared_ptr<DeskAudioSink> sink = DeskViewerBridge::AudioSink(s.bridge);
  if (!sink) return false;
  const deskAudioSinkParams params{
      .sessionId = w.sessionId, .codec = w.audioCodec, .sampleRate = w.audioSampleRate, .channels = w.audioChannels};
  Result<std::string> started = sink->Start(wire::Marshal(params).value_or("{}"));
  if (!started.ok()) {
    s.env.logf("deskstream: viewer %d: audio sink failed to start (%s): %v — video-only", s.id, "", started.error());
    return false;
  }
  s.audioEnabled = true;
  return true;
}

void submitViewerAudio(deskViewerSession& s, const rtp::Packet& p) {
  std::shared_ptr<DeskAudioSink> sink = DeskViewerBridge::AudioSink(s.bridge);
  if (!sink || s.audioMuted) return;
  if (Error err = sink->SubmitAudio(static_cast<int32_t>(s.id), p.payload, p.header.seq.value,
                                    p.header.timestamp.value)) {
    s.env.logf("deskstream: viewer %d: audio submit: %v", s.id, err);
  }
}

void viewerAudioTiming(deskViewerSession& s, deskTimingReport& r) {
  if (!s.audioEnabled) return;
  std::shared_ptr<DeskAudioSink> sink = DeskViewerBridge::AudioSink(s.bridge);
  if (sink) s.audioStats.apply(sink->Stats(static_cast<int32_t>(s.id)), r);
}

}  // namespace halvern::bridge

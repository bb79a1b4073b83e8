// The viewer's audio: the sink started from the welcome, packets handed to
// it, and its playback statistics in the timing report.
#include <memory>
#include <string>

#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_viewer.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "platform/rtp/packet.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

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

}  // namespace

// The return value says whether audio runs for this session. Every false return leaves the connect
// going with video alone, so a missing or failing sink does not fail the session.
bool startViewerAudio(deskViewerSession& s, const deskCtlWelcome& w) {
  if (!w.audioEnabled) return false;
  std::shared_ptr<DeskAudioSink> sink = DeskServices::Of(s.bridge).AudioSink();
  if (!sink) return false;
  const deskAudioSinkParams params{
      .sessionId = w.sessionId, .codec = w.audioCodec, .sampleRate = w.audioSampleRate, .channels = w.audioChannels};
  Result<std::string> started = sink->Start(wire::Marshal(params).value_or("{}"));
  if (!started.ok()) {
    s.env.logf("deskstream: viewer %d: audio sink failed to start (%s): %v — video-only", s.id, "", started.error());
    return false;
  }
  // Set only once Start has succeeded. viewerAudioTiming reads this flag, so a session without
  // running audio leaves the audio fields of its report untouched.
  s.audioEnabled = true;
  return true;
}

// Looks the sink up again for each packet instead of keeping it in the session, so packets are
// dropped quietly while no sink is registered or the session is muted. A submit error is logged
// and not passed on, and the caller goes on with the next packet.
void submitViewerAudio(deskViewerSession& s, const rtp::Packet& p) {
  std::shared_ptr<DeskAudioSink> sink = DeskServices::Of(s.bridge).AudioSink();
  if (!sink || s.audioMuted) return;
  if (Error err = sink->SubmitAudio(static_cast<int32_t>(s.id), p.payload, p.header.seq.value,
                                    p.header.timestamp.value)) {
    s.env.logf("deskstream: viewer %d: audio submit: %v", s.id, err);
  }
}

// Adds the sink's playback numbers to a report the caller has already built. Without running audio
// or a registered sink, r stays as it was.
void viewerAudioTiming(deskViewerSession& s, deskTimingReport& r) {
  if (!s.audioEnabled) return;
  std::shared_ptr<DeskAudioSink> sink = DeskServices::Of(s.bridge).AudioSink();
  if (sink) s.audioStats.apply(sink->Stats(static_cast<int32_t>(s.id)), r);
}

}  // namespace halvern::bridge

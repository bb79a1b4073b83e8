#include "halvern/bridge/deskstream_audio.h"

#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/deskstream_viewer.h"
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

}  // namespace halvern::bridge

// File: halvern/bridge/deskstream_audio.h
//
// Desk audio in the bridge. On the host, each Opus packet of the audio
// capturer is copied to every listening session's audio queue and sent by
// that session's sender task as one RTP packet (payload type 98, 48 kHz
// clock) on its video transport; a viewer's "audio.mute" stops and starts
// the capturer as sessions stop and start listening. On the viewer, audio
// packets go straight to the application's audio sink, whose statistics
// feed the timing report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/chan.h"
#include "types/wire/codec.h"

namespace halvern::rtp {
struct Packet;
}

namespace halvern::bridge {

class Bridge;
class DeskServices;
class DeskAudioCapturer;
class deskVideoSession;
struct deskCtlWelcome;
struct deskSession;
struct deskStreamHost;
struct deskTimingReport;
struct deskViewerSession;

inline constexpr size_t kDeskAudioQueueSlots = 50;

// The metadata the audio capturer passes with every packet; only the
// capture time is used.
struct deskAudioMeta {
  int64_t CaptureTimeUs = 0;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
};
HV_WIRE_DECLARE(deskAudioMeta);

// The 48 kHz RTP timestamp of a capture time: 0 for times of 0 or less,
// truncated to 32 bits.
uint32_t deskAudioTimestamp(int64_t capture_us);

// One packet queued for one session (a copy of its own).
struct deskAudioOut {
  std::vector<uint8_t> data;
  uint32_t rtpTimestamp = 0;
};

// A session's audio queue; its sender task is the only consumer. The
// producer never waits: a full queue gives up its oldest packet for the new
// one.
struct deskAudioQueue {
  Chan<deskAudioOut> q{kDeskAudioQueueSlots};
  // False when the packet was dropped after all.
  bool push(deskAudioOut a);
};

// The serialised RTP packet of one audio packet of the session: marker
// set, sequence number the session's next `audioSeq` (the first is 1), SSRC
// from the audio base and the session number's low 16 bits.
std::vector<uint8_t> buildDeskAudioRTP(deskVideoSession& s, const deskAudioOut& a);

// Handles one "audio.mute" request of the session's viewer and answers it
// with exactly one acknowledgement.
void serveDeskAudioMute(Bridge& b, deskStreamHost& h, deskSession& s, std::string_view line);

// ---- viewer ----

// The sink's statistics of one session (other keys are ignored).
struct deskAudioStats {
  int64_t sub = 0, drop = 0, plc = 0, err = 0, realign = 0, depth = 0;
};
HV_WIRE_DECLARE(deskAudioStats);
// Zeros and false for empty text or text that does not decode.
deskAudioStats parseDeskAudioStats(std::string_view text, bool* valid);
// " | audio: ..." when the report counts a drop, a concealment, an error
// or a realignment; "" otherwise.
std::string deskAudioDiagSuffix(const deskTimingReport& r);

// The timing loop's view of the sink's totals: the per-second figures are
// the differences to the previous valid answer.
class deskAudioStatsDelta {
 public:
  // Fills the report's audio fields from one answer of the sink.
  void apply(std::string_view text, deskTimingReport& r);

 private:
  bool have_ = false;
  deskAudioStats prev_;
};

// Starts the sink for a session whose welcome enables audio; whether the
// session has audio.
bool startViewerAudio(deskViewerSession& s, const deskCtlWelcome& w);
// One received packet of payload type 98, in arrival order.
void submitViewerAudio(deskViewerSession& s, const rtp::Packet& p);
// The timing report's audio fields from the sink (nothing without audio).
void viewerAudioTiming(deskViewerSession& s, deskTimingReport& r);

// Stops the registered audio capturer, logging a failure.
void stopDeskAudioCapture(DeskServices& d);

}  // namespace halvern::bridge

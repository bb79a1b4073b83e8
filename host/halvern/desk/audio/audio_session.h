// File: host/halvern/desk/audio/audio_session.h
//
// `AudioSession`: the jitter buffer of one viewer session's Opus audio.
// Packets are keyed by their 48 kHz RTP timestamp (slot = (t / 480) mod
// 256); every comparison of two timestamps uses their difference as a
// signed 32-bit number, so the buffer keeps working across the wrap. For
// each mix block the sink asks for, the session plays the packet at its
// cursor, conceals a missing one, fades out, stays silent or realigns.
//
// Threads: the bridge's receive task calls `Submit`, the render thread
// `AddMix` and the planning queries, the statistics task `StatsJSON`, the
// sink's diagnostic thread `FlushRawDumpIfReady`. `mu_` guards everything
// but the id and is held for the bookkeeping, one decode and the gain; the
// add into the mix area happens after it is released (`scratch_` is written
// only by `AddMix`, which only the render thread calls). Nothing on the
// render path allocates: every area exists from creation, and a packet is
// decoded in place in its slot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "qvtime/clock.h"

struct OpusDecoder;

namespace velmora::desk {

// Writes one dump file of float samples; the sink supplies it.
using PcmWriter = std::function<void(std::span<const float> samples, const char* file)>;

class AudioSession {
 public:
  static constexpr int kSlots = 256;
  static constexpr uint32_t kPacketFrames = 480;
  static constexpr int kMaxFrames = 5760;
  static constexpr int kDumpValues = 96000;

  // A session with a 48 kHz stereo decoder; an error with the decoder's
  // code when it cannot be made. `clock` times the far-ahead rule; with
  // `dump`, decoded audio is kept for `FlushRawDumpIfReady`.
  static halvern::Result<std::unique_ptr<AudioSession>> New(int32_t id, std::shared_ptr<halvern::qvtime::Clock> clock,
                                                            bool dump);
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  int32_t id() const { return id_; }

  // Stores one non-empty packet with its RTP timestamp.
  void Submit(std::span<const uint8_t> packet, uint32_t rtp_timestamp) HV_EXCLUDES(mu_);

  // Adds the session's next block to `area` (interleaved stereo, at least
  // max_frames frames); the frames it accounted for, 0 when it took no part.
  int32_t AddMix(float* area, int max_frames) HV_EXCLUDES(mu_);

  // What the sink's block planning needs: whether the session takes part in
  // the next block, and the samples per channel of the packet at its cursor
  // (0 when there is none).
  struct Plan {
    bool active = false;
    int packet_frames = 0;
  };
  Plan PlanBlock() HV_EXCLUDES(mu_);
  // How far the newest buffered packet starts ahead of the cursor, when the
  // session plays; none while it primes.
  std::optional<int32_t> PlayingDepth() HV_EXCLUDES(mu_);
  bool started() HV_EXCLUDES(mu_);

  struct Counters {
    int64_t submits = 0, dropped = 0, decodes = 0, plc = 0, decode_errors = 0, realigns = 0;
  };
  Counters counters() HV_EXCLUDES(mu_);

  // {"sub":…,"drop":…,"plc":…,"err":…,"realign":…,"depth":…,"lastts":…,"cursor":…}
  std::string StatsJSON() HV_EXCLUDES(mu_);

  // Hands a full second of decoded audio to `write` as "audio-raw.pcm".
  void FlushRawDumpIfReady(const PcmWriter& write) HV_EXCLUDES(mu_);

 private:
  AudioSession(int32_t id, OpusDecoder* decoder, std::shared_ptr<halvern::qvtime::Clock> clock, bool dump);

  std::optional<uint32_t> EarliestBufferedTs() const HV_REQUIRES(mu_);
  uint32_t LatestBufferedTs() const HV_REQUIRES(mu_);
  bool HasBufferedAhead() const HV_REQUIRES(mu_);
  void Reprime(uint32_t ts) HV_REQUIRES(mu_);
  void ClearPackets() HV_REQUIRES(mu_);
  void PruneOldPackets() HV_REQUIRES(mu_);
  void CaptureRawDump(int frames) HV_REQUIRES(mu_);
  int Conceal() HV_REQUIRES(mu_);
  void GainTowardsOne(int frames) HV_REQUIRES(mu_);
  int FadeOutFrame() HV_REQUIRES(mu_);
  // The frames of a played block (decoded or concealed), or the silent
  // block a failed decode stands for.
  int Play(int n, bool concealed, int* add) HV_REQUIRES(mu_);

  const int32_t id_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  halvern::Mutex mu_;
  OpusDecoder* const decoder_ HV_PT_GUARDED_BY(mu_);
  std::array<std::vector<uint8_t>, kSlots> packets_ HV_GUARDED_BY(mu_);
  std::array<bool, kSlots> present_ HV_GUARDED_BY(mu_){};
  std::array<uint32_t, kSlots> stamps_ HV_GUARDED_BY(mu_){};
  std::vector<float> scratch_ = std::vector<float>(2 * kMaxFrames);
  bool have_base_ HV_GUARDED_BY(mu_) = false;
  bool started_ HV_GUARDED_BY(mu_) = false;
  uint32_t next_ts_ HV_GUARDED_BY(mu_) = 0;
  uint32_t last_submit_ts_ HV_GUARDED_BY(mu_) = 0;
  int32_t underrun_run_ HV_GUARDED_BY(mu_) = 0;
  double last_trim_ HV_GUARDED_BY(mu_) = 0;
  float out_gain_ HV_GUARDED_BY(mu_) = 0;
  bool needs_fade_out_ HV_GUARDED_BY(mu_) = false;
  std::optional<uint32_t> pending_jump_ HV_GUARDED_BY(mu_);
  bool decoder_stale_ HV_GUARDED_BY(mu_) = false;
  Counters diag_ HV_GUARDED_BY(mu_);
  std::vector<float> raw_dump_ HV_GUARDED_BY(mu_);
  int64_t raw_dump_count_ HV_GUARDED_BY(mu_) = 0;
  bool raw_dump_done_ HV_GUARDED_BY(mu_) = false;
};

// d(a, b) = a - b as a signed 32-bit number.
inline int32_t TsDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace velmora::desk

// File: host/halvern/desk/audio/audio_sink.h
//
// `DeskAudioSink`: the viewer's audio. Up to 8 sessions, each an
// `AudioSession` jitter buffer, are mixed block by block into one ring of
// 48 kHz stereo that the output pulls through a resampler whose speed
// (0.98 to 1.02) steers the sessions' buffered depth towards 120 ms.
//
// Threads: the bridge calls `Start`, `SubmitAudio`, `Stats` and `Stop`, the
// engine core `CloseSession`, the output's render thread `Render`, and a
// low-priority thread of the sink's own runs the one-second diagnostic
// tick. The slot table is an immutable `Table` published as an atomic
// pointer under `slots_mu_`, so the render thread takes no table lock. The
// render thread counts each pull's start and end in `pull_seq_`; a replaced
// table (and the sessions only it holds) is freed by the changing thread at
// once when no pull runs, else by the first change or tick after that pull,
// never by the render thread. The ring, the scratch areas and the output
// dump belong to the render thread; the render counters are relaxed
// atomics. Nothing on the render path allocates.
//
// Dumps of received and played audio are written to `dump_dir` only when
// `dump` is set (VELMORA_DESK_AUDIO_DUMP=1 by default).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_devices.h"
#include "host/halvern/desk/audio/audio_session.h"
#include "host/halvern/desk/audio/mix_ring.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::desk {

// Whether VELMORA_DESK_AUDIO_DUMP=1 asks for the PCM dumps.
bool AudioDumpWanted();

class DeskAudioSink {
 public:
  static constexpr int kSlots = 8;
  static constexpr int kMaxPull = 8192;
  static constexpr int kMaxBlocks = 51;

  struct Options {
    std::unique_ptr<AudioOutput> output;
    std::shared_ptr<halvern::qvtime::Clock> clock;
    halvern::logger::Logf logf;
    std::string dump_dir;
    bool dump = AudioDumpWanted();
    // Off in tests that drive `DiagTick` themselves.
    bool diag_thread = true;
  };
  explicit DeskAudioSink(Options options);
  ~DeskAudioSink();
  DeskAudioSink(const DeskAudioSink&) = delete;
  DeskAudioSink& operator=(const DeskAudioSink&) = delete;

  // Opens (or replaces) the session the configuration's "sessionId" names,
  // starting the output first. Codes: 1 bad configuration, 3 all slots
  // taken, 4 output failed to start, 5 decoder failed.
  halvern::Error Start(std::string_view config);
  // Hands one packet to its session, creating the session when it has no
  // slot; dropped without report when that cannot be done.
  void SubmitAudio(int32_t session_id, std::span<const uint8_t> opus, uint16_t seq, int32_t rtp_timestamp);
  // The session's statistics text, or "" when no slot holds it.
  std::string Stats(int32_t session_id);
  // Empties every slot; the output goes on playing silence.
  void Stop();
  void CloseSession(int32_t session_id);

  // One pull of the output: `frames` frames of planar stereo.
  void Render(float* left, float* right, int frames);

  // The diagnostic tick the sink's thread runs once a second.
  void DiagTick();

  struct RenderCounters {
    int64_t pulls, silent_pulls, frames_out;
  };
  RenderCounters render_counters() const;
  // Render-thread state, read by tests between pulls.
  double resample_step() const { return resample_step_; }
  const MixRing& ring() const { return ring_; }
  void set_depth_for_test(int32_t depth) { last_depth_frames_ = depth; }

 private:
  struct Table {
    std::array<std::shared_ptr<AudioSession>, kSlots> slots;
    int IndexOf(int32_t id) const;
    int FirstEmpty() const;
  };
  struct DiagState;

  halvern::Error EnsureEngine();
  halvern::Result<std::shared_ptr<AudioSession>> NewSession(int32_t id);
  // Publishes `next` and frees or retires the table it replaces.
  void Publish(std::shared_ptr<const Table> next) HV_REQUIRES(slots_mu_);
  const Table& CurrentLocked() const HV_REQUIRES(slots_mu_) { return *current_; }
  void SweepRetired() HV_REQUIRES(slots_mu_);
  bool FillMix(const Table& table, int64_t need);
  int32_t MaxSessionDepth(const Table& table);
  void WritePcm(std::span<const float> samples, const char* file) const;
  void DiagLoop();

  const std::unique_ptr<AudioOutput> output_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  const halvern::logger::Logf logf_;
  const std::string dump_dir_;
  const bool dump_;
  const bool diag_thread_wanted_;

  halvern::Mutex engine_mu_;
  bool engine_ready_ HV_GUARDED_BY(engine_mu_) = false;

  halvern::Mutex slots_mu_;
  std::shared_ptr<const Table> current_ HV_GUARDED_BY(slots_mu_);
  std::atomic<const Table*> table_;
  // Odd while a pull runs.
  std::atomic<uint64_t> pull_seq_{0};
  struct Retired {
    std::shared_ptr<const Table> table;
    uint64_t pull;  // the pull that may still use it
  };
  std::vector<Retired> retired_ HV_GUARDED_BY(slots_mu_);

  // Render thread only.
  std::vector<float> out_scratch_ = std::vector<float>(2 * kMaxPull);
  std::vector<float> block_scratch_ = std::vector<float>(2 * AudioSession::kMaxFrames);
  MixRing ring_;
  double resample_step_ = 1.0;
  int32_t last_depth_frames_ = 0;
  std::vector<float> out_dump_;
  int64_t out_dump_count_ = 0;
  std::atomic<bool> out_dump_done_{false};

  std::atomic<int64_t> diag_render_pulls_{0};
  std::atomic<int64_t> diag_silent_pulls_{0};
  std::atomic<int64_t> diag_frames_out_{0};

  halvern::Mutex diag_mu_;
  std::unique_ptr<DiagState> diag_ HV_GUARDED_BY(diag_mu_);
  halvern::CondVar diag_cv_;
  bool diag_stop_ HV_GUARDED_BY(diag_mu_) = false;
  std::thread diag_thread_;
};

}  // namespace velmora::desk

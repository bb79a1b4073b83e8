/*
 * Buffers one session's Opus packets by timestamp and turns them into mix blocks along a cursor,
 * next_ts_. Submit files packets into slots and starts playback once enough time is buffered
 * ahead; each AddMix call then takes one branch: finish a jump, stay out while priming, decode,
 * fade before a jump, conceal, fade to silence, or stay silent. Blocks that play or stand in for
 * missing sound move the cursor, which keeps it in step with the stream. Gain and decoder state
 * carry over between calls, so breaks are ramped and the decoder is reset at the next real packet.
 */
#include "host/halvern/desk/audio/audio_session.h"

#include <opus.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "host/halvern/desk/audio/audio_error.h"

namespace velmora::desk {

namespace {

constexpr int32_t kLateLimit = 48001;       // more than 1 s behind the cursor
constexpr int32_t kFarAhead = 96001;        // more than 2 s ahead
constexpr int32_t kPrimeDepth = 9600;       // 200 ms buffered starts playback
constexpr int32_t kJumpDistance = 14400;    // a gap beyond 300 ms realigns
constexpr int32_t kConcealedBlocks = 20;    // underruns before the fade-out
constexpr double kTrimWindow = 0.1;         // seconds
constexpr float kGainStep = 1.0f / 240.0f;  // 5 ms ramps

// Timestamp 4800 maps to slot 10, and so do 4900 and 4800 + 122880. A slot alone therefore does
// not identify a packet; readers also compare stamps_ with the timestamp they want.
int SlotOf(uint32_t ts) { return static_cast<int>((ts / AudioSession::kPacketFrames) % AudioSession::kSlots); }

double UnixSeconds(halvern::qvtime::Clock& clock) { return static_cast<double>(clock.Now().UnixNano()) / 1e9; }

}  // namespace

halvern::Result<std::unique_ptr<AudioSession>> AudioSession::New(int32_t id,
                                                                 std::shared_ptr<halvern::qvtime::Clock> clock,
                                                                 bool dump) {
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &err);
  if (decoder == nullptr || err != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return AudioFailure(kSinkDomain, err, "opus_decoder_create failed: " + std::to_string(err));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AudioSession>(new AudioSession(id, decoder, std::move(clock), dump));
}

AudioSession::AudioSession(int32_t id, OpusDecoder* decoder, std::shared_ptr<halvern::qvtime::Clock> clock, bool dump)
    : id_(id), clock_(std::move(clock)), decoder_(decoder) {
  if (dump) raw_dump_.assign(kDumpValues, 0.0f);
}

AudioSession::~AudioSession() { opus_decoder_destroy(decoder_); }

std::optional<uint32_t> AudioSession::EarliestBufferedTs() const {
  std::optional<uint32_t> best;
  int32_t best_d = 0;
  for (int s = 0; s < kSlots; ++s) {
    if (!present_[s]) continue;
    int32_t d = TsDiff(stamps_[s], next_ts_);
    if (d > 0 && (!best || d < best_d)) best = stamps_[s], best_d = d;
  }
  return best;
}

// Falls back to the cursor when nothing is ahead, so the depth worked out from it is never
// negative.
uint32_t AudioSession::LatestBufferedTs() const {
  uint32_t best = next_ts_;
  int32_t best_d = 0;
  for (int s = 0; s < kSlots; ++s) {
    if (!present_[s]) continue;
    int32_t d = TsDiff(stamps_[s], next_ts_);
    if (d > best_d) best = stamps_[s], best_d = d;
  }
  return best;
}

bool AudioSession::HasBufferedAhead() const {
  for (int s = 0; s < kSlots; ++s)
    if (present_[s] && TsDiff(stamps_[s], next_ts_) > 0) return true;
  return false;
}

void AudioSession::ClearPackets() { present_.fill(false); }

void AudioSession::PruneOldPackets() {
  for (int s = 0; s < kSlots; ++s)
    if (present_[s] && TsDiff(next_ts_, stamps_[s]) >= kLateLimit) present_[s] = false;
}

void AudioSession::Reprime(uint32_t ts) {
  ClearPackets();
  have_base_ = true;
  next_ts_ = ts;
  // Sound may still be playing, so AddMix is asked for one fading block before the session goes
  // quiet to prime.
  if (out_gain_ > 0) needs_fade_out_ = true;
  started_ = false;
  underrun_run_ = 0;
  decoder_stale_ = true;
  ++diag_.realigns;
}

void AudioSession::Submit(std::span<const uint8_t> packet, uint32_t t) {
  if (packet.empty()) return;
  halvern::MutexLock lock(mu_);
  ++diag_.submits;
  if (have_base_) {
    // With packets still ahead, the late one is a straggler and is dropped. With none ahead, the
    // stream itself is taken to have moved back, and the cursor follows it.
    if (TsDiff(next_ts_, t) >= kLateLimit) {
      if (HasBufferedAhead()) {
        ++diag_.dropped;
        return;
      }
      Reprime(t);
    }
  } else {
    have_base_ = true;
    next_ts_ = t;
  }
  if (started_ && TsDiff(t, next_ts_) >= kFarAhead) {
    double now = UnixSeconds(*clock_);
    // One drop opens a window of 0.1 s in which further far-ahead packets are stored, so a stream
    // that really moved on can still reach the jump in AddMix. A last_trim_ of 0 means no drop
    // yet.
    if (last_trim_ == 0 || now - last_trim_ >= kTrimWindow) {
      last_trim_ = now;
      ++diag_.dropped;
      return;
    }
  }
  int s = SlotOf(t);
  packets_[s].assign(packet.begin(), packet.end());
  present_[s] = true;
  stamps_[s] = t;
  if (TsDiff(t, last_submit_ts_) > 0) last_submit_ts_ = t;
  // Depth is measured in timestamps, not packets: 21 packets in a row reach 20 × 480 = 9600, but
  // so would two packets 9600 apart.
  if (!started_ && TsDiff(LatestBufferedTs(), next_ts_) >= kPrimeDepth) started_ = true;
}

int AudioSession::Conceal() {
  return opus_decode_float(decoder_, nullptr, 0, scratch_.data(), static_cast<int>(kPacketFrames), 0);
}

void AudioSession::GainTowardsOne(int frames) {
  for (int i = 0; i < frames; ++i) {
    if (out_gain_ < 1) out_gain_ = std::min(1.0f, out_gain_ + kGainStep);
    else if (out_gain_ > 1) out_gain_ = std::max(1.0f, out_gain_ - kGainStep);
    scratch_[2 * i] *= out_gain_;
    scratch_[2 * i + 1] *= out_gain_;
  }
}

// Conceals one block of 480 frames while lowering the gain. From full gain the ramp takes 240
// frames, so one call is enough to reach silence. If concealment fails, the gain drops to 0 at
// once and callers count a silent block instead.
int AudioSession::FadeOutFrame() {
  int n = Conceal();
  if (n < 1) {
    out_gain_ = 0;
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    if (out_gain_ > 0) out_gain_ = std::max(0.0f, out_gain_ - kGainStep);
    else if (out_gain_ < 0) out_gain_ = std::min(0.0f, out_gain_ + kGainStep);
    scratch_[2 * i] *= out_gain_;
    scratch_[2 * i + 1] *= out_gain_;
  }
  return n;
}

void AudioSession::CaptureRawDump(int frames) {
  if (raw_dump_.empty() || raw_dump_count_ >= kDumpValues) return;
  int64_t n = std::min<int64_t>(kDumpValues - raw_dump_count_, 2 * static_cast<int64_t>(frames));
  std::copy_n(scratch_.begin(), n, raw_dump_.begin() + raw_dump_count_);
  raw_dump_count_ += n;
  if (raw_dump_count_ >= kDumpValues) raw_dump_done_ = true;
}

// The cursor moves by what was really decoded, so a 20 ms packet of 960 frames passes two slots.
// After a failed decode it still moves by 480 and add stays 0; otherwise the same bad spot would
// come up again. The dump is taken before the gain, so it holds the decoder's own output.
int AudioSession::Play(int n, bool concealed, int* add) {
  if (n <= 0) {
    ++diag_.decode_errors;
    next_ts_ += kPacketFrames;
    PruneOldPackets();
    return static_cast<int>(kPacketFrames);
  }
  next_ts_ += static_cast<uint32_t>(n);
  PruneOldPackets();
  if (!concealed) CaptureRawDump(n);
  GainTowardsOne(n);
  *add = n;
  return n;
}

int32_t AudioSession::AddMix(float* area, int max_frames) {
  int add = 0;  // frames of scratch_ to add once the lock is released
  int32_t result = 0;
  {
    halvern::MutexLock lock(mu_);
    // The previous call faded the sound out and left the target here. The buffer is emptied,
    // including the packet that caused the jump, and the session primes again from that timestamp.
    if (pending_jump_) {
      uint32_t to = *pending_jump_;
      pending_jump_.reset();
      ClearPackets();
      next_ts_ = to;
      started_ = false;
      underrun_run_ = 0;
      decoder_stale_ = true;
      ++diag_.realigns;
      return 0;
    }
    if (!started_) {
      if (!needs_fade_out_) return 0;
      needs_fade_out_ = false;
      add = FadeOutFrame();
      result = add > 0 ? add : static_cast<int32_t>(kPacketFrames);
    } else if (int s = SlotOf(next_ts_); present_[s] && stamps_[s] == next_ts_) {
      present_[s] = false;
      // The reset waits until a packet is decoded, because a fade-out after Reprime still conceals
      // from the old decoder state.
      if (decoder_stale_) {
        decoder_stale_ = false;
        opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
      }
      int n = opus_decode_float(decoder_, packets_[s].data(), static_cast<int32_t>(packets_[s].size()),
                                scratch_.data(), std::min(max_frames, kMaxFrames), 0);
      ++diag_.decodes;
      underrun_run_ = 0;
      result = Play(n, false, &add);
    } else if (auto e = EarliestBufferedTs(); e && TsDiff(*e, next_ts_) > kJumpDistance) {
      add = FadeOutFrame();
      result = add > 0 ? add : static_cast<int32_t>(kPacketFrames);
      next_ts_ += static_cast<uint32_t>(result);
      pending_jump_ = *e;
      PruneOldPackets();
    } else if (++underrun_run_ < kConcealedBlocks) {
      int n = Conceal();
      ++diag_.plc;
      result = Play(n, true, &add);
    } else if (out_gain_ > 0) {
      add = FadeOutFrame();
      result = add > 0 ? add : static_cast<int32_t>(kPacketFrames);
      next_ts_ += static_cast<uint32_t>(result);
      PruneOldPackets();
    } else {
      // The cursor runs on through silence, so a packet that arrives in time for its place can
      // play without priming again.
      next_ts_ += kPacketFrames;
      decoder_stale_ = true;
      return static_cast<int32_t>(kPacketFrames);
    }
  }
  // Clamping after each session's add keeps the area in range whatever the number of sessions.
  // With add at 0 the area is left as it was.
  for (int k = 0; k < 2 * add; ++k) area[k] = std::clamp(area[k] + scratch_[k], -1.0f, 1.0f);
  return result;
}

AudioSession::Plan AudioSession::PlanBlock() {
  halvern::MutexLock lock(mu_);
  Plan plan;
  if (!started_) {
    plan.active = needs_fade_out_;
    return plan;
  }
  plan.active = true;
  int s = SlotOf(next_ts_);
  if (present_[s] && stamps_[s] == next_ts_) {
    int n = opus_packet_get_nb_samples(packets_[s].data(), static_cast<int32_t>(packets_[s].size()), 48000);
    // An unreadable packet is planned as 480 frames, the same step Play takes when its decode
    // fails.
    plan.packet_frames = n > 0 ? n : static_cast<int>(kPacketFrames);
  }
  return plan;
}

std::optional<int32_t> AudioSession::PlayingDepth() {
  halvern::MutexLock lock(mu_);
  if (!started_) return std::nullopt;
  return TsDiff(LatestBufferedTs(), next_ts_);
}

bool AudioSession::started() {
  halvern::MutexLock lock(mu_);
  return started_;
}

AudioSession::Counters AudioSession::counters() {
  halvern::MutexLock lock(mu_);
  return diag_;
}

std::string AudioSession::StatsJSON() {
  halvern::MutexLock lock(mu_);
  char text[256];
  std::snprintf(text, sizeof text,
                R"({"sub":%lld,"drop":%lld,"plc":%lld,"err":%lld,"realign":%lld,"depth":%d,"lastts":%u,"cursor":%u})",
                static_cast<long long>(diag_.submits), static_cast<long long>(diag_.dropped),
                static_cast<long long>(diag_.plc), static_cast<long long>(diag_.decode_errors),
                static_cast<long long>(diag_.realigns), TsDiff(LatestBufferedTs(), next_ts_), last_submit_ts_,
                next_ts_);
  return text;
}

void AudioSession::FlushRawDumpIfReady(const PcmWriter& write) {
  std::vector<float> copy;
  {
    halvern::MutexLock lock(mu_);
    if (!raw_dump_done_) return;
    raw_dump_done_ = false;
    copy.assign(raw_dump_.begin(), raw_dump_.begin() + raw_dump_count_);
    raw_dump_count_ = 0;
  }
  // Writing happens after the lock is released, so a slow file does not hold up AddMix. The count
  // was reset above, so the next second can already be gathered.
  write(copy, "audio-raw.pcm");
}

}  // namespace velmora::desk

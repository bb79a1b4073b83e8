/*
 * Mixes several Opus sessions into one stereo stream that the output pulls. Start and SubmitAudio
 * put a session in a slot, and packets go into that session's own buffer. Render tops up the ring
 * through FillMix, reads it at a steered speed and pads with silence. A change to the slots builds
 * a new table and hands it to Publish with slots_mu_ held. DiagTick turns the counters into log
 * lines, writes finished dumps and takes diag_mu_ before slots_mu_, an order new code must keep.
 */
#include "host/halvern/desk/audio/audio_sink.h"

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include "host/halvern/desk/audio/audio_error.h"

namespace velmora::desk {

namespace {

// Interleaved samples: 48000 stereo frames, or one second at 48 kHz.
constexpr int kDumpValues = 96000;

// The diagnostic thread yields to everything else: it only writes files
// and log lines.
void LowerThisThreadsPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }

std::optional<int32_t> ReadSessionId(std::string_view config) {
  auto doc = nlohmann::json::parse(config, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("sessionId");
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and reading them as such keeps huge
  // values from turning negative before the check: 4294967296 is above 2147483647 and is refused.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  auto v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

bool AudioDumpWanted() {
  const char* v = std::getenv("VELMORA_DESK_AUDIO_DUMP");
  return v != nullptr && std::string_view(v) == "1";
}

// The tick's memory of the previous tick, per render counter and per slot.
struct DeskAudioSink::DiagState {
  int64_t pulls = 0, silent = 0, frames = 0;
  std::array<AudioSession::Counters, kSlots> slots{};
  int64_t abnormal_ticks = 0;
};

int DeskAudioSink::Table::IndexOf(int32_t id) const {
  for (int i = 0; i < kSlots; ++i)
    if (slots[i] && slots[i]->id() == id) return i;
  return -1;
}

int DeskAudioSink::Table::FirstEmpty() const {
  for (int i = 0; i < kSlots; ++i)
    if (!slots[i]) return i;
  return -1;
}

// table_ points at an empty table from the start, so a pull before any session has something to
// walk. It is built from current_, which must stay declared before it.
DeskAudioSink::DeskAudioSink(Options options)
    : output_(std::move(options.output)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<halvern::qvtime::StdClock>()),
      logf_(std::move(options.logf)),
      dump_dir_(std::move(options.dump_dir)),
      dump_(options.dump),
      diag_thread_wanted_(options.diag_thread),
      current_(std::make_shared<const Table>()),
      table_(current_.get()),
      diag_(std::make_unique<DiagState>()) {
  // Sized here because the render thread fills it and must not allocate; an empty vector means no
  // dump.
  if (dump_) out_dump_.assign(kDumpValues, 0.0f);
}

DeskAudioSink::~DeskAudioSink() {
  {
    // Setting the flag under diag_mu_ keeps the loop from missing it between its check and its
    // wait.
    halvern::MutexLock lock(diag_mu_);
    diag_stop_ = true;
  }
  diag_cv_.SignalAll();
  if (diag_thread_.joinable()) diag_thread_.join();
  if (output_) output_->Stop();
}

halvern::Error DeskAudioSink::EnsureEngine() {
  // Held across the start, so concurrent callers start the output and the diagnostic thread once.
  // A failure leaves engine_ready_ false, and the next Start tries again.
  halvern::MutexLock lock(engine_mu_);
  if (engine_ready_) return {};
  if (!output_) return AudioFailure(kSinkDomain, 4, "audio engine failed to start");
  if (auto err = output_->Start([this](float* l, float* r, int n) { Render(l, r, n); })) {
    logf_("deskaudio/mac: engine start failed: %s", err.Message());
    return AudioFailure(kSinkDomain, 4, "audio engine failed to start");
  }
  engine_ready_ = true;
  if (diag_thread_wanted_) diag_thread_ = std::thread([this] { DiagLoop(); });
  return {};
}

halvern::Result<std::shared_ptr<AudioSession>> DeskAudioSink::NewSession(int32_t id) {
  auto session = AudioSession::New(id, clock_, dump_);
  if (!session.ok()) {
    logf_("deskaudio/mac: %s", session.error().Message());
    return AudioFailure(kSinkDomain, 5, "opus decoder init failed");
  }
  return std::shared_ptr<AudioSession>(std::move(session).value());
}

void DeskAudioSink::Publish(std::shared_ptr<const Table> next) {
  std::shared_ptr<const Table> old = std::exchange(current_, std::move(next));
  // Store the pointer first, then read the count. Render does the reverse, counting before it
  // loads the pointer, and all these operations are sequentially consistent, so an even count
  // proves that any later pull loads the new table. Swapping or relaxing them could free a table
  // in use.
  table_.store(current_.get());
  // After the store, a pull that starts sees the new table; only one that
  // runs now may hold the old one.
  uint64_t pull = pull_seq_.load();
  // At count 7 a pull runs and may hold the old table, so it is kept under 7. At 8 no pull runs
  // and it is released on return.
  if (pull % 2 == 1) retired_.push_back({std::move(old), pull});
  SweepRetired();
}

void DeskAudioSink::SweepRetired() {
  const uint64_t now = pull_seq_.load();
  // Any other count means the noted pull has ended: an entry kept under 7 goes once the count
  // reads 8 or more.
  std::erase_if(retired_, [now](const Retired& r) { return r.pull != now; });
}

halvern::Error DeskAudioSink::Start(std::string_view config) {
  auto id = ReadSessionId(config);
  if (!id) return AudioFailure(kSinkDomain, 1, "missing sessionId: " + std::string(config));
  // The configuration is checked before the output is touched, and the decoder is set up before
  // slots_mu_ is taken, so its setup does not hold up other sessions' packets.
  if (auto err = EnsureEngine()) return err;
  auto session = NewSession(*id);
  if (!session.ok()) return session.error();
  halvern::MutexLock lock(slots_mu_);
  const Table& table = CurrentLocked();
  int slot = table.IndexOf(*id);
  if (slot < 0) slot = table.FirstEmpty();
  if (slot < 0) return AudioFailure(kSinkDomain, 3, "too many concurrent audio sessions");
  auto next = std::make_shared<Table>(table);
  next->slots[slot] = std::move(session).value();
  Publish(std::move(next));
  return {};
}

void DeskAudioSink::SubmitAudio(int32_t session_id, std::span<const uint8_t> opus, uint16_t /*seq*/,
                                int32_t rtp_timestamp) {
  if (opus.empty()) return;
  std::shared_ptr<AudioSession> session;
  {
    halvern::MutexLock lock(slots_mu_);
    const Table& table = CurrentLocked();
    if (int slot = table.IndexOf(session_id); slot >= 0) {
      session = table.slots[slot];
    } else if (int empty = table.FirstEmpty(); empty >= 0) {
      // Made under the lock, unlike in Start, so two packets of a new id cannot each claim a slot.
      auto made = NewSession(session_id);
      if (!made.ok()) return;
      session = std::move(made).value();
      auto next = std::make_shared<Table>(table);
      next->slots[empty] = session;
      Publish(std::move(next));
    } else {
      return;
    }
  }
  // Runs without slots_mu_. The shared pointer keeps the session alive if it is closed meanwhile;
  // the packet then goes to a session that is no longer in the table.
  session->Submit(opus, static_cast<uint32_t>(rtp_timestamp));
}

std::string DeskAudioSink::Stats(int32_t session_id) {
  std::shared_ptr<AudioSession> session;
  {
    halvern::MutexLock lock(slots_mu_);
    const Table& table = CurrentLocked();
    if (int slot = table.IndexOf(session_id); slot >= 0) session = table.slots[slot];
  }
  return session ? session->StatsJSON() : std::string();
}

void DeskAudioSink::Stop() {
  halvern::MutexLock lock(slots_mu_);
  Publish(std::make_shared<const Table>());
}

void DeskAudioSink::CloseSession(int32_t session_id) {
  halvern::MutexLock lock(slots_mu_);
  const Table& table = CurrentLocked();
  int slot = table.IndexOf(session_id);
  if (slot < 0) return;
  auto next = std::make_shared<Table>(table);
  next->slots[slot].reset();
  Publish(std::move(next));
}

// Adds blocks until the ring holds `need` frames, no session is active or kMaxBlocks is reached.
// False means the ring was short and not one block could be added; a partial fill still returns
// true, and Render plays what is there.
bool DeskAudioSink::FillMix(const Table& table, int64_t need) {
  if (ring_.available() >= need) return true;
  for (int blocks = 0; blocks < kMaxBlocks;) {
    int length = static_cast<int>(AudioSession::kPacketFrames);
    bool any_active = false;
    for (const auto& session : table.slots) {
      if (!session) continue;
      // All sessions are planned before any is mixed, because they must fill a block of one
      // length: the longest packet planned, at least kPacketFrames and at most kMaxFrames.
      auto plan = session->PlanBlock();
      any_active = any_active || plan.active;
      length = std::max(length, plan.packet_frames);
    }
    if (!any_active) return blocks > 0;
    length = std::min(length, AudioSession::kMaxFrames);
    std::fill_n(block_scratch_.begin(), 2 * length, 0.0f);
    for (const auto& session : table.slots)
      if (session) session->AddMix(block_scratch_.data(), length);
    ring_.Append(block_scratch_.data(), length);
    ++blocks;
    if (ring_.available() >= need) break;
  }
  return true;
}

int32_t DeskAudioSink::MaxSessionDepth(const Table& table) {
  int32_t depth = 0;
  for (const auto& session : table.slots) {
    if (!session) continue;
    if (auto d = session->PlayingDepth(); d && *d > depth) depth = *d;
  }
  return depth;
}

void DeskAudioSink::Render(float* left, float* right, int frames) {
  pull_seq_.fetch_add(1);  // odd: a pull runs
  const Table* table = table_.load();
  // Uses the depth the previous pull left; this pull's depth is read only after its mix.
  resample_step_ = SteerResampleStep(resample_step_, last_depth_frames_);
  const int n = std::clamp(frames, 0, kMaxPull);
  const auto need = static_cast<int64_t>(std::ceil(n * resample_step_));

  diag_render_pulls_.fetch_add(1, std::memory_order_relaxed);
  // The two extra frames cover the one that h gives up below. For 480 frames at step 1.0, a ring
  // of 480 would give h = 479, while 482 give the full 480.
  bool ok = FillMix(*table, need + 2);
  last_depth_frames_ = MaxSessionDepth(*table);

  int64_t h = 0;
  if (ok) {
    auto m = static_cast<int64_t>(static_cast<double>(ring_.available()) / resample_step_);
    // After a partial fill of 300 frames at step 1.0, h is 299 and the other 181 frames of a
    // 480-frame pull become silence.
    h = std::clamp<int64_t>(m - 1, 0, n);
    if (h > 0) {
      ring_.ReadResampled(out_scratch_.data(), h, resample_step_);
      diag_frames_out_.fetch_add(h, std::memory_order_relaxed);
    }
  } else if (ring_.available() > 0) {
    // No session is active and the remnant is too short for this pull. It is dropped, so it cannot
    // play ahead of the next sound, and the speed starts afresh.
    ring_.Reset();
    resample_step_ = 1.0;
  }
  if (h < n) {
    std::fill(out_scratch_.begin() + 2 * h, out_scratch_.begin() + 2 * n, 0.0f);
    diag_silent_pulls_.fetch_add(1, std::memory_order_relaxed);
  }

  // Records the first 48000 frames pulled, silence included; pulls of 480 fill it in 100. The
  // count then stays at kDumpValues, so DiagTick clearing out_dump_done_ does not start a second
  // recording.
  if (!out_dump_.empty() && frames > 0 && !out_dump_done_.load(std::memory_order_acquire) &&
      out_dump_count_ < kDumpValues) {
    int64_t take = std::min<int64_t>(kDumpValues / 2 - out_dump_count_ / 2, n);
    std::copy_n(out_scratch_.begin(), 2 * take, out_dump_.begin() + out_dump_count_);
    out_dump_count_ += 2 * take;
    if (out_dump_count_ >= kDumpValues) out_dump_done_.store(true, std::memory_order_release);
  }

  // Frames past kMaxPull get zeros, so the whole of the caller's buffer is written.
  for (int i = 0; i < frames; ++i) {
    float l = 0, r = 0;
    if (i < n) l = out_scratch_[2 * i], r = out_scratch_[2 * i + 1];
    if (left) left[i] = l;
    if (right) right[i] = r;
  }
  // From here the table may be freed, so nothing below may use it.
  pull_seq_.fetch_add(1);
}

DeskAudioSink::RenderCounters DeskAudioSink::render_counters() const {
  return {diag_render_pulls_.load(std::memory_order_relaxed), diag_silent_pulls_.load(std::memory_order_relaxed),
          diag_frames_out_.load(std::memory_order_relaxed)};
}

void DeskAudioSink::WritePcm(std::span<const float> samples, const char* file) const {
  if (!dump_ || dump_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dump_dir_, ec);
  std::ofstream out(std::filesystem::path(dump_dir_) / file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
}

void DeskAudioSink::DiagTick() {
  halvern::MutexLock diag_lock(diag_mu_);
  DiagState& st = *diag_;
  auto counters = render_counters();
  int64_t dP = counters.pulls - st.pulls, dS = counters.silent_pulls - st.silent,
          dF = counters.frames_out - st.frames;
  st.pulls = counters.pulls, st.silent = counters.silent_pulls, st.frames = counters.frames_out;

  // The output dump is complete and no longer touched by the render thread.
  if (out_dump_done_.exchange(false, std::memory_order_acq_rel))
    WritePcm(std::span<const float>(out_dump_.data(), out_dump_count_), "audio-out.pcm");

  std::shared_ptr<const Table> table;
  {
    halvern::MutexLock lock(slots_mu_);
    SweepRetired();
    // The counted reference lets the walk below run without slots_mu_, so logging and file writes
    // do not hold up packets.
    table = current_;
  }
  bool seen = false, abnormal = false;
  std::string lines;
  auto writer = [this](std::span<const float> samples, const char* file) { WritePcm(samples, file); };
  for (int i = 0; i < kSlots; ++i) {
    const auto& session = table->slots[i];
    if (!session) continue;
    seen = true;
    auto now = session->counters();
    auto& before = st.slots[i];
    bool started = session->started();
    int64_t dsub = now.submits - before.submits, ddrop = now.dropped - before.dropped, dplc = now.plc - before.plc,
            derr = now.decode_errors - before.decode_errors;
    before = now;
    if (!started || ddrop > 0 || dplc > 0 || derr > 0) abnormal = true;
    char line[160];
    std::snprintf(line, sizeof line, "[id=%d %s sub+:%lld tot:%lld drop+:%lld plc+:%lld err+:%lld]", session->id(),
                  started ? "LIVE" : "priming", static_cast<long long>(dsub), static_cast<long long>(now.submits),
                  static_cast<long long>(ddrop), static_cast<long long>(dplc), static_cast<long long>(derr));
    if (!lines.empty()) lines += ' ';
    lines += line;
    session->FlushRawDumpIfReady(writer);
  }
  if (seen && (dS > 0 || abnormal)) {
    ++st.abnormal_ticks;
    // A run of 12 abnormal ticks logs at 1, 5 and 10; a normal tick ends the run.
    if (st.abnormal_ticks == 1 || st.abnormal_ticks % 5 == 0)
      logf_("deskaudio/mac diag: pulls/s=%d silent/s=%d pcmFrames/s=%d %s", dP, dS, dF, lines);
  } else {
    st.abnormal_ticks = 0;
  }
}

void DeskAudioSink::DiagLoop() {
  LowerThisThreadsPriority();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Each deadline is set from the last one, so the time a tick takes does not add up as drift.
    next += std::chrono::seconds(1);
    {
      halvern::MutexLock lock(diag_mu_);
      while (!diag_stop_ && diag_cv_.WaitUntil(diag_mu_, next)) {
      }
      if (diag_stop_) return;
    }
    DiagTick();
  }
}

}  // namespace velmora::desk

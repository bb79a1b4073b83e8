/*
 * Turns a chosen display into a paced stream of encoded frames and lets other threads adjust it
 * meanwhile. Start opens the screen, builds the encoder, makes a trial grab and starts two
 * threads. The capture thread grabs and converts, then passes a job through a one-place slot to
 * the encode thread, which encodes it and calls on_frame. Most setters just change fields under
 * lock_ for a later tick to read; resolution and codec changes replace the encoder. Stopping joins
 * the pointer reporter, the capture thread and the encode thread in that order, then resets the
 * shared fields.
 */
#include "host/halvern/desk/capture/desk_capturer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::desk {

namespace {

// Grabs may go on failing this long on a healthy connection before the display is let go; a broken
// connection is let go at once.
constexpr double kStallSeconds = 3;
constexpr double kReopenSeconds = 1;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<DisplayInfo> DisplaysOf(const std::vector<Monitor>& monitors) {
  std::vector<DisplayInfo> displays;
  for (const auto& m : monitors) displays.push_back(m.info);
  return displays;
}

// A pointer that appears or vanishes counts as a change, two absent ones do not. The serial stands
// for the shape, so no pixels are compared.
bool PointerChanged(const std::optional<PointerImage>& before, const std::optional<PointerImage>& now) {
  if (!before || !now) return before.has_value() != now.has_value();
  return before->x != now->x || before->y != now->y || before->serial != now->serial;
}

}  // namespace

DeskCapturer::DeskCapturer(CapturerOptions options, CapturerCallbacks callbacks)
    : options_([&] {
        // options_ is const, so the default clock has to go in before the move. media_time_base_
        // then reads options_.now, which relies on options_ being declared before it.
        if (!options.now) options.now = SteadySeconds;
        return std::move(options);
      }()),
      callbacks_(std::move(callbacks)),
      media_time_base_(options_.now()) {}

DeskCapturer::~DeskCapturer() { Stop(); }

void DeskCapturer::Log(const std::string& line) {
  if (callbacks_.on_log) callbacks_.on_log(line);
}

// The cursor thread calls this at each sample, so it takes lock_. Joining that thread while
// holding lock_ would therefore deadlock.
std::pair<double, double> DeskCapturer::Origin() {
  halvern::MutexLock l(lock_);
  return {origin_x_, origin_y_};
}

// Leaves encoder_ empty, and Tick grabs nothing while it is. A job already handed over has its own
// reference, so the encoder lives until that job is done.
std::shared_ptr<VideoEncoder> DeskCapturer::TakeEncoder() {
  halvern::MutexLock l(lock_);
  return std::move(encoder_);
}

halvern::Error DeskCapturer::SetupEncoder(Size size, int bitrate, int fps, const std::string& codec) {
  halvern::MutexLock l(lock_);
  auto enc = VideoEncoder::Open({.size = size, .bitrate = bitrate, .fps = std::max(1, fps), .codec = codec});
  if (!enc) return enc.error();
  encoder_ = std::move(*enc);
  current_codec_ = codec;
  return {};
}

halvern::Result<std::string> DeskCapturer::Start(std::string_view config) {
  halvern::MutexLock life(life_);
  CaptureConfig cfg = DecodeCaptureConfig(config);
  std::vector<std::string> codecs = VideoEncoder::EncodeCodecs();
  std::string codec = NormalizeCodec(cfg.codec);
  // A codec that cannot be encoded here falls back to h264, whereas SetCodec refuses it.
  if (!Contains(codecs, codec)) codec = "h264";
  {
    halvern::MutexLock l(lock_);
    // life_ keeps other Starts and Stops out, so this answer holds for the rest of the call
    // although lock_ is released.
    if (running_) return CaptureFailure(1, "capture already running");
  }
  auto screen = options_.open_screen();
  if (!screen) return screen.error();
  std::vector<Monitor> monitors = (*screen)->Monitors();
  std::vector<DisplayInfo> displays = DisplaysOf(monitors);
  const DisplayInfo* chosen = SelectDisplay(displays, cfg.display_id);
  if (!chosen) return CaptureFailure(1, "no display available (screen recording permission denied?)");
  // displays was filled in the order of monitors, so the offset of the chosen entry is also the
  // index of its monitor.
  monitor_ = monitors[chosen - displays.data()];
  screen_ = std::move(*screen);
  Size size = EncodedSize(monitor_.info.width, monitor_.info.height);
  {
    halvern::MutexLock l(lock_);
    origin_x_ = monitor_.x;
    origin_y_ = monitor_.y;
    size_ = size;
    current_bitrate_ = cfg.initial_bitrate;
    current_max_fps_ = cfg.max_fps;
    encode_codecs_ = codecs;
    display_id_ = monitor_.info.id;
  }
  if (callbacks_.on_capture_origin) callbacks_.on_capture_origin(monitor_.x, monitor_.y);
  // An Error tests true on failure, here and at the calls of Rebuild.
  if (SetupEncoder(size, cfg.initial_bitrate, cfg.max_fps, codec)) {
    screen_.reset();
    return CaptureFailure(1, "could not create " + codec + " encoder");
  }
  // Nothing counts as started before the display has given a picture.
  if (auto grab = screen_->Grab(monitor_); !grab) {
    screen_.reset();
    TakeEncoder();
    return CaptureFailure(1, "cannot grab the display: " + grab.error().Message());
  }
  last_grab_ = options_.now();
  stalled_ = false;
  last_pointer_ = screen_->Pointer();
  CapturerInfo info;
  {
    halvern::MutexLock l(lock_);
    running_ = true;
    // An earlier Stop left this true, and Run returns as soon as it sees it, so it is cleared
    // before the threads exist.
    stopping_ = false;
    info = {size_, current_codec_, encode_codecs_, 1, {monitor_.info.width, monitor_.info.height}, false,
            display_id_};
  }
  if (!options_.threads) return CapturerInfoJSON(info);
  {
    halvern::MutexLock l(lock_);
    encoder_stopping_ = false;
  }
  try {
    // If the second thread cannot start, this one is already waiting for a job. StopHeld copes
    // because it joins just the threads that are joinable.
    encode_thread_ = std::thread([this] { RunEncoder(); });
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // Without its threads the capture refuses to start; the process goes on.
    StopHeld();
    return CaptureFailure(1, std::string("cannot start the capture threads: ") + e.what());
  }
  bool separate;
  {
    halvern::MutexLock l(lock_);
    // SetCompositeCursor may have been called before Start, when it merely records the choice; the
    // reporter it asked for starts now.
    separate = !composite_cursor_;
  }
  if (separate) StartCursorReporting();
  return CapturerInfoJSON(info);
}

// Uses a connection of its own, so it works whether or not a capture runs. A display that cannot
// be opened gives an empty list.
std::string DeskCapturer::ListDisplays() {
  auto screen = options_.open_screen();
  if (!screen) return "[]";
  return DisplayListJSON(DisplaysOf((*screen)->Monitors()));
}

void DeskCapturer::Run() {
  // The sleep is measured from the end of each tick to the pacer's next due
  // moment, so the time a grab and its conversion take comes out of the
  // interval rather than on top of it.
  while (true) {
    double due_before;
    {
      halvern::MutexLock l(lock_);
      if (stopping_) return;
      // Kept to tell NextTickDelay whether the tick changed the pacer's due moment.
      due_before = pacer_.next_due();
    }
    Tick(options_.now());
    halvern::MutexLock l(lock_);
    double due = pacer_.next_due();
    double delay = NextTickDelay(options_.now(), due, due != due_before, current_max_fps_);
    // options_.now may be another clock, so a delay and not a moment is carried over to
    // steady_clock. Rounding up avoids waking early: 0.0083333 s becomes 8334 µs.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(delay));
    while (!stopping_ && wake_.WaitUntil(lock_, deadline)) {
    }
  }
}

void DeskCapturer::RunEncoder() {
  while (true) {
    EncodeJob job;
    {
      halvern::MutexLock l(lock_);
      while (!job_ && !encoder_stopping_) job_changed_.Wait(lock_);
      if (encoder_stopping_) {
        // A job still in the slot is not encoded, but its picture goes back to the encoder. The
        // signal below also frees a Hand that waits for the slot.
        if (job_) job_->encoder->Release(job_->picture);
        job_.reset();
        job_changed_.SignalAll();
        return;
      }
      job = std::move(*job_);
      // The slot is emptied before encoding starts, so one picture can wait while another is
      // encoded.
      job_.reset();
    }
    job_changed_.SignalAll();
    EncodeNow(job);
  }
}

// Blocks while the slot is full, which holds the capture thread to the encoder's speed. A
// converted picture is given up here just when the encode thread is stopping.
void DeskCapturer::Hand(EncodeJob job) {
  if (!options_.threads) {
    EncodeNow(job);
    return;
  }
  {
    halvern::MutexLock l(lock_);
    while (job_ && !encoder_stopping_) job_changed_.Wait(lock_);
    if (encoder_stopping_) {
      job.encoder->Release(job.picture);
      return;
    }
    job_ = std::move(job);
  }
  job_changed_.SignalAll();
}

void DeskCapturer::EncodeNow(const EncodeJob& job) {
  // The new bitrate is set by the thread that encodes, between two pictures, so it does not change
  // the encoder in the middle of an Encode. Without output nothing is emitted and no sequence
  // number is used.
  if (job.bitrate) job.encoder->SetBitrate(*job.bitrate);
  auto frame = job.encoder->Encode(job.picture, job.pts_us, job.forced);
  if (!frame || frame->data.empty()) return;
  Emit(*frame, job);
}

void DeskCapturer::StopEncoder() {
  {
    halvern::MutexLock l(lock_);
    encoder_stopping_ = true;
  }
  job_changed_.SignalAll();
  if (encode_thread_.joinable()) encode_thread_.join();
}

// A successful grab clears stalled_, a mere reopen does not. A display that reopens but still
// cannot be grabbed is let go again without a second log line.
void DeskCapturer::NoteStall(const std::string& why) {
  if (!stalled_) Log("velmora: desk capture stalled: " + why);
  stalled_ = true;
  screen_.reset();
}

bool DeskCapturer::Reopen(double now) {
  if (now < next_reopen_) return false;
  // Set before the attempt, so failures are spaced as well: after one at 10.0 s the next try comes
  // at 11.0 s or later.
  next_reopen_ = now + kReopenSeconds;
  auto reopened = options_.open_screen();
  if (!reopened) return false;
  std::vector<Monitor> monitors = (*reopened)->Monitors();
  if (monitors.empty()) return false;
  int64_t wanted;
  {
    halvern::MutexLock l(lock_);
    wanted = display_id_;
  }
  auto it = std::find_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.info.id == wanted; });
  // If the wanted monitor is gone the first one takes its place. display_id_ follows below, so
  // later reopens look for the replacement.
  monitor_ = it == monitors.end() ? monitors.front() : *it;
  screen_ = std::move(*reopened);
  last_pointer_ = screen_->Pointer();
  // The new connection gets the full stall time before its failing grabs count.
  last_grab_ = now;
  {
    halvern::MutexLock l(lock_);
    origin_x_ = monitor_.x;
    origin_y_ = monitor_.y;
    display_id_ = monitor_.info.id;
    force_keyframe_ = true;  // viewers need a fresh start after the gap
  }
  if (callbacks_.on_capture_origin) callbacks_.on_capture_origin(monitor_.x, monitor_.y);
  return true;
}

void DeskCapturer::Tick(double now) {
  if (screen_ && !screen_->Healthy()) NoteStall("the display connection broke");
  if (!screen_ && !Reopen(now)) return;
  bool forced, composite;
  double since_last;
  std::shared_ptr<VideoEncoder> encoder;
  {
    halvern::MutexLock l(lock_);
    forced = force_keyframe_;
    // Decided before any X call for the picture, so a dropped tick costs little.
    if (pacer_.ShouldDrop(now, current_max_fps_, forced)) return;
    encoder = encoder_;
    since_last = now - last_encoded_at_;
    composite = composite_cursor_;
  }
  if (!encoder) return;
  std::optional<int> dirty = screen_->TakeDirty(monitor_);
  std::optional<PointerImage> pointer;
  if (composite) {
    pointer = screen_->Pointer();
    // The added one keeps a moved pointer on a still screen from being skipped just below.
    if (dirty && PointerChanged(last_pointer_, pointer)) *dirty += 1;
    last_pointer_ = pointer;
  }
  // Only a known zero allows a skip; without a value the grab goes ahead. With the last frame at
  // 10.0 s, a still screen is skipped at 10.9 s and sent at 11.0 s.
  if (dirty && *dirty == 0 && !forced && since_last < 1) return;
  auto grab = screen_->Grab(monitor_);
  if (!grab) {
    if (!screen_->Healthy()) {
      NoteStall("the display connection broke");
    } else if (now - last_grab_ >= kStallSeconds) {
      NoteStall(grab.error().Message());
    }
    return;
  }
  last_grab_ = now;
  stalled_ = false;
  if (pointer && pointer->geometry.w > 0) {
    // Pointer positions cover the whole screen, the grab just one monitor: x 2000 on a monitor
    // that begins at 1920 is drawn at 80. This must precede Convert, or the pointer would miss the
    // encoded picture.
    BlendPointer(grab->data, grab->stride, grab->width, grab->height, *pointer, pointer->x - monitor_.x,
                 pointer->y - monitor_.y);
  }
  auto picture = encoder->Convert(*grab);
  // Returning here loses no request: the key frame, recovery and bitrate fields are taken further
  // down, so they wait for the next picture.
  if (!picture) return;
  // Microseconds since construction: with a base of 10 s, a tick at 12.5 s gives 2500000.
  EncodeJob job{encoder, *picture, static_cast<int64_t>((now - media_time_base_) * 1e6)};
  job.dirty = dirty;
  {
    halvern::MutexLock l(lock_);
    // The flag is read again because a request may have arrived during the grab. Clearing it below
    // without this would lose that request.
    job.forced = forced || force_keyframe_;
    force_keyframe_ = false;
    job.recovery = std::exchange(mark_recovery_, false);
    job.bitrate = std::exchange(pending_bitrate_, std::nullopt);
    last_encoded_at_ = now;
  }
  Hand(std::move(job));
}

void DeskCapturer::Emit(const EncodedFrame& frame, const EncodeJob& job) {
  FrameMeta meta;
  {
    halvern::MutexLock l(lock_);
    // With threads, frames pass here one at a time on the encode thread, so numbers follow encode
    // order.
    frame_seq_ = NextFrameSeq(frame_seq_);
    meta.seq = frame_seq_;
  }
  meta.key = job.forced || frame.key;
  meta.recovery = job.recovery;
  meta.dirty = job.dirty;
  // The grab's time, not the encode's end: the viewer's playout clock reads
  // the capture spacing, which encode times would blur.
  meta.time_us = job.pts_us;
  // libx264 writes Annex B with SPS and PPS before every IDR: the packet is the payload.
  Bytes payload = ToAnnexB(frame.data);
  if (payload.empty()) return;
  if (callbacks_.on_frame) callbacks_.on_frame(payload, FrameMetaJSON(meta));
}

halvern::Error DeskCapturer::SetBitrate(int32_t bps) {
  halvern::MutexLock l(lock_);
  if (!encoder_ || bps < 1) return {};
  // Left for the next job rather than given to the encoder, which may be busy on the encode
  // thread. Of several calls before a tick the last one counts.
  pending_bitrate_ = bps;
  current_bitrate_ = bps;
  return {};
}

void DeskCapturer::RequestKeyframe() {
  halvern::MutexLock l(lock_);
  force_keyframe_ = true;
}

void DeskCapturer::RequestRefresh(int64_t) {
  // No long-term references here: every refresh is a key frame.
  halvern::MutexLock l(lock_);
  force_keyframe_ = true;
  mark_recovery_ = true;
}

void DeskCapturer::StartCursorReporting() {
  // Declared before the lock so that it is destroyed after it. The old reporter's thread may be
  // waiting for lock_ in Origin, and joining it under the lock would hang.
  std::unique_ptr<CursorCapture> old;
  halvern::MutexLock l(lock_);
  // After a Stop the pointer stays in the video: no reporter comes back.
  if (!running_ || stopping_) return;
  // Only a thread starts here; the replaced reporter is joined once the lock is gone.
  old = std::exchange(cursor_, std::make_unique<CursorCapture>(
                                   options_.open_screen, [this] { return Origin(); },
                                   [this](std::span<const uint8_t> pixels, const std::string& meta) {
                                     if (callbacks_.on_cursor) callbacks_.on_cursor(pixels, meta);
                                   }));
}

halvern::Error DeskCapturer::SetCompositeCursor(bool on) {
  bool running;
  {
    halvern::MutexLock l(lock_);
    // Without threads the choice is recorded but no reporter is started.
    running = running_ && options_.threads;
    if (composite_cursor_ == on) return {};
    composite_cursor_ = on;
  }
  if (!running) return {};
  if (!on) {
    StartCursorReporting();
    return {};
  }
  std::unique_ptr<CursorCapture> old;
  {
    halvern::MutexLock l(lock_);
    // Moved out under the lock and joined at the return without it, for the same reason as in
    // StartCursorReporting.
    old = std::move(cursor_);
  }
  return {};
}

halvern::Error DeskCapturer::Rebuild(Size size, int fps, const std::string& codec) {
  // From here until SetupEncoder succeeds there is no encoder, and ticks return before they grab.
  TakeEncoder();
  int bitrate;
  {
    halvern::MutexLock l(lock_);
    // The default stands in for this encoder alone; current_bitrate_ keeps its value.
    bitrate = current_bitrate_ < 1 ? kDefaultBitrate : current_bitrate_;
  }
  if (auto err = SetupEncoder(size, bitrate, fps, codec)) return err;
  halvern::MutexLock l(lock_);
  size_ = size;
  current_max_fps_ = std::max(1, fps);
  // A new encoder has no earlier picture that viewers could build on, so its first frame must be a
  // key frame.
  force_keyframe_ = true;
  last_encoded_at_ = 0;
  pacer_.Reset();
  return {};
}

halvern::Error DeskCapturer::SetResolution(int32_t width, int32_t height, int32_t max_fps) {
  int fps = std::max(1, max_fps);
  Size size = RequestedSize(width, height);
  std::string codec;
  {
    halvern::MutexLock l(lock_);
    if (!running_) return CaptureFailure(4, "capture not running");
    if (size == size_ && fps == current_max_fps_) return {};
    codec = current_codec_;
  }
  if (Rebuild(size, fps, codec)) {
    return CaptureFailure(4, "could not rebuild encoder at " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height));
  }
  return {};
}

void DeskCapturer::SetFrameRate(int32_t fps) {
  // The pacer takes it at the next tick; the encoder's own rate at its next build.
  halvern::MutexLock l(lock_);
  current_max_fps_ = std::max(1, fps);
}

halvern::Error DeskCapturer::SetCodec(std::optional<std::string_view> codec) {
  std::string target = NormalizeCodec(codec.value_or(""));
  Size size;
  int fps;
  std::string previous;
  {
    halvern::MutexLock l(lock_);
    // Checked before running_, so asking for the codec already set succeeds even while stopped.
    if (target == current_codec_) return {};
    if (!running_) return CaptureFailure(5, "capture not running");
    size = size_;
    fps = current_max_fps_;
    previous = current_codec_;
  }
  if (!Contains(VideoEncoder::EncodeCodecs(), target)) return CaptureFailure(5, "no hardware encoder for " + target);
  if (size.width <= 1 || size.height <= 1) return CaptureFailure(5, "no negotiated geometry to rebuild at");
  // The failed Rebuild has already let go of the old encoder, so the previous codec is built anew.
  // The caller gets the failure even if that works.
  if (Rebuild(size, fps, target)) {
    (void)Rebuild(size, fps, previous);
    return CaptureFailure(5, "could not build " + target + " encoder at " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height));
  }
  return {};
}

void DeskCapturer::Stop() {
  halvern::MutexLock life(life_);
  StopHeld();
}

void DeskCapturer::StopHeld() {
  std::unique_ptr<CursorCapture> cursor;
  {
    halvern::MutexLock l(lock_);
    cursor = std::move(cursor_);
    stopping_ = true;
  }
  // Joins the reporter's thread, so it happens outside lock_, which that thread takes in Origin.
  cursor.reset();
  wake_.SignalAll();
  // The capture thread may wait for a picture the encode thread is to give back.
  if (thread_.joinable()) thread_.join();
  StopEncoder();
  std::shared_ptr<VideoEncoder> encoder = TakeEncoder();
  {
    halvern::MutexLock l(lock_);
    // A later Start must not inherit requests, pacing or numbering from this run. stopping_ stays
    // true until then, and the size and codec keep their last values.
    running_ = false;
    last_encoded_at_ = 0;
    pacer_.Reset();
    pending_bitrate_.reset();
    force_keyframe_ = false;
    mark_recovery_ = false;
    frame_seq_ = 0;
    current_bitrate_ = 0;
    current_max_fps_ = kDefaultMaxFPS;
    composite_cursor_ = true;
    origin_x_ = origin_y_ = 0;
  }
  screen_.reset();
  last_pointer_.reset();
  // The destructor comes through here too, even if Start was not called, so whatever the callbacks
  // capture must outlive the capturer.
  if (callbacks_.on_capture_origin) callbacks_.on_capture_origin(0, 0);
}

DeskCapturer::Snapshot DeskCapturer::SnapshotForTest() {
  halvern::MutexLock l(lock_);
  // Read under one lock, so the values belong to the same moment.
  return {size_,           current_bitrate_, current_max_fps_, current_codec_,
          force_keyframe_, mark_recovery_,   frame_seq_,       pacer_.next_due()};
}

void DeskCapturer::SetFrameSeqForTest(uint32_t seq) {
  halvern::MutexLock l(lock_);
  // The next frame carries NextFrameSeq(seq), not seq itself.
  frame_seq_ = seq;
}

}  // namespace velmora::desk

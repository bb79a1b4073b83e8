// File: host/halvern/desk/capture/desk_capturer.h
//
// `DeskCapturer`: the host's screen capturer as the bridge drives it. A
// capture thread ticks at 60 Hz (120 Hz above a 60 fps budget), drops
// frames over the budget and unchanged frames (one a second still goes)
// before any grab, grabs the display, draws the pointer in when asked and
// converts the picture; an encode thread encodes it and hands the frame to
// `on_frame` with its metadata, while the capture thread goes on to the
// next grab (a 1080p grab and conversion take about as long as its
// encode). While the pointer is left out, `CursorCapture` reports it apart.
//
// `lock_` guards the shared fields; it is held across encoder set-up only,
// never across X calls, encoding or callbacks. Callbacks are set before
// the capturer is handed to the bridge.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "host/halvern/desk/capture/cursor_capture.h"
#include "host/halvern/desk/capture/screen.h"
#include "host/halvern/desk/capture/video_encoder.h"

namespace velmora::desk {

struct CapturerCallbacks {
  ReportFn on_frame;
  ReportFn on_cursor;
  std::function<void(double x, double y)> on_capture_origin;
  std::function<void(const std::string& line)> on_log;
};

struct CapturerOptions {
  ScreenOpener open_screen;
  // Monotonic seconds; the capturer's media time.
  std::function<double()> now;
  // False: no threads; the owner calls Tick (tests on a fake clock).
  bool threads = true;
};

class DeskCapturer {
 public:
  DeskCapturer(CapturerOptions options, CapturerCallbacks callbacks);
  ~DeskCapturer();  // stops
  DeskCapturer(const DeskCapturer&) = delete;
  DeskCapturer& operator=(const DeskCapturer&) = delete;

  // Answers after the first grab, with the capturer information.
  halvern::Result<std::string> Start(std::string_view config);
  std::string ListDisplays();
  halvern::Error SetBitrate(int32_t bps);
  void RequestKeyframe();
  void RequestRefresh(int64_t seq);
  halvern::Error SetCompositeCursor(bool on);
  halvern::Error SetResolution(int32_t width, int32_t height, int32_t max_fps);
  void SetFrameRate(int32_t fps);
  halvern::Error SetCodec(std::optional<std::string_view> codec);
  void Stop();

  // One capture step at media time `now` (the capture thread's body).
  void Tick(double now);

  struct Snapshot {
    Size size;
    int bitrate = 0;
    int max_fps = 0;
    std::string codec;
    bool force_keyframe = false;
    bool recovery = false;
    uint32_t seq = 0;
    double next_pace_due = 0;
  };
  Snapshot SnapshotForTest();
  void SetFrameSeqForTest(uint32_t seq);

 private:
  // What the encode thread gets of one tick.
  struct EncodeJob {
    std::shared_ptr<VideoEncoder> encoder;
    Picture picture;
    int64_t pts_us = 0;
    bool forced = false;
    bool recovery = false;
    std::optional<int> dirty;
    std::optional<int> bitrate;
  };

  void Run();
  void RunEncoder();
  // To the encode thread, once it took the one before; without threads, at once.
  void Hand(EncodeJob job);
  void EncodeNow(const EncodeJob& job);
  void StopEncoder();
  // Stop's work, for a caller that holds `life_`.
  void StopHeld() HV_REQUIRES(life_);
  void Emit(const EncodedFrame& frame, const EncodeJob& job);
  // Logs the first stall of a run of them and lets go of the display.
  void NoteStall(const std::string& why);
  // At most once a second: a new connection and the chosen monitor again.
  bool Reopen(double now);
  // Out of the shared fields, to be let go of without the lock.
  std::shared_ptr<VideoEncoder> TakeEncoder();
  halvern::Error SetupEncoder(Size size, int bitrate, int fps, const std::string& codec);
  halvern::Error Rebuild(Size size, int fps, const std::string& codec);
  void StartCursorReporting();
  void Log(const std::string& line);
  std::pair<double, double> Origin();

  const CapturerOptions options_;
  const CapturerCallbacks callbacks_;
  const double media_time_base_;

  // One Start or Stop at a time; taken before lock_.
  halvern::Mutex life_;
  halvern::Mutex lock_;
  bool running_ HV_GUARDED_BY(lock_) = false;
  bool stopping_ HV_GUARDED_BY(lock_) = false;
  halvern::CondVar wake_;
  std::shared_ptr<VideoEncoder> encoder_ HV_GUARDED_BY(lock_);
  std::optional<int> pending_bitrate_ HV_GUARDED_BY(lock_);
  bool force_keyframe_ HV_GUARDED_BY(lock_) = false;
  bool mark_recovery_ HV_GUARDED_BY(lock_) = false;
  uint32_t frame_seq_ HV_GUARDED_BY(lock_) = 0;
  double last_encoded_at_ HV_GUARDED_BY(lock_) = 0;
  Pacer pacer_ HV_GUARDED_BY(lock_);
  bool composite_cursor_ HV_GUARDED_BY(lock_) = true;
  double origin_x_ HV_GUARDED_BY(lock_) = 0;
  double origin_y_ HV_GUARDED_BY(lock_) = 0;
  Size size_ HV_GUARDED_BY(lock_);
  int current_bitrate_ HV_GUARDED_BY(lock_) = 0;
  int current_max_fps_ HV_GUARDED_BY(lock_) = kDefaultMaxFPS;
  std::string current_codec_ HV_GUARDED_BY(lock_) = "h264";
  std::vector<std::string> encode_codecs_ HV_GUARDED_BY(lock_);
  int64_t display_id_ HV_GUARDED_BY(lock_) = 0;
  std::unique_ptr<CursorCapture> cursor_ HV_GUARDED_BY(lock_);
  std::optional<EncodeJob> job_ HV_GUARDED_BY(lock_);
  bool encoder_stopping_ HV_GUARDED_BY(lock_) = false;
  halvern::CondVar job_changed_;

  // Touched only by the thread that captures (or the Start before it).
  std::unique_ptr<Screen> screen_;
  Monitor monitor_;
  std::optional<PointerImage> last_pointer_;
  double last_grab_ = 0;
  bool stalled_ = false;
  double next_reopen_ = 0;
  std::thread thread_;
  std::thread encode_thread_;
};

}  // namespace velmora::desk

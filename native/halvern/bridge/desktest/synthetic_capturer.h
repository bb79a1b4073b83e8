// File: halvern/bridge/desktest/synthetic_capturer.h
//
// `SyntheticCapturer`: a `DeskCapturer` without a display. While started it
// paints the synthetic screen (barcode.h) at `MaxFPS` on its clock, encodes
// each picture to H.264 and hands it with its frame metadata ("k", "t", "r",
// "n" counting from 1, "captureSource" "synthetic") to the frame callback,
// which tests point at the bridge's frame intake. Key frames come on the
// first frame, after RequestKeyframe or RequestRefresh ("r" set) and after a
// size change. Setters apply from the next frame and are recorded; the
// displays and a failure per operation are scripted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/desktest/call_log.h"
#include "halvern/bridge/deskstream_iface.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::desktest {

// One encoded frame and its metadata JSON; runs on the capture task.
using DeskFrameCallback = std::function<void(std::span<const uint8_t> frame, const std::string& meta)>;

struct SyntheticCapturerOptions {
  int width = 1280, height = 720;  // the screen, until SetResolution
  int encoder_threads = 1;
};

class SyntheticCapturer final : public bridge::DeskCapturer {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

  // `clock` paces the frames and stamps "t" (none: the system clock).
  explicit SyntheticCapturer(DeskFrameCallback on_frame = {}, std::shared_ptr<qvtime::Clock> clock = nullptr,
                             SyntheticCapturerOptions opts = {});
  ~SyntheticCapturer() override;

  // Every call ("SetBitrate 500000", "RequestKeyframe", ...), and the
  // failures scripted per operation ("Start", "SetBitrate", ...).
  CallLog calls;

  // Where frames go from the next one on.
  void SetFrameCallback(DeskFrameCallback on_frame) HV_EXCLUDES(mu_);
  // The ListDisplays answer.
  void SetDisplays(std::string json) HV_EXCLUDES(mu_);
  // Noise below the barcode from the next frame on (PaintBusyNoise).
  void SetBusy(bool busy) HV_EXCLUDES(mu_);
  bool running() HV_EXCLUDES(mu_);
  // Frames handed out so far; when frame n was (the clock's time).
  uint32_t produced() HV_EXCLUDES(mu_);
  std::optional<Time> ProducedAt(uint32_t n) HV_EXCLUDES(mu_);

  Result<std::string> ListDisplays() override HV_EXCLUDES(mu_);
  Error RequestKeyframe() override HV_EXCLUDES(mu_);
  Error RequestRefresh(int64_t token) override HV_EXCLUDES(mu_);
  Error SetBitrate(int32_t bps) override HV_EXCLUDES(mu_);
  Error SetCodec(const std::string& codec) override HV_EXCLUDES(mu_);
  Error SetCompositeCursor(bool on) override HV_EXCLUDES(mu_);
  Error SetFrameRate(int32_t fps) override HV_EXCLUDES(mu_);
  Error SetResolution(int32_t width, int32_t height, int32_t max_fps) override HV_EXCLUDES(mu_);
  Result<std::string> Start(const std::string& config) override HV_EXCLUDES(mu_, task_mu_);
  Error Stop() override HV_EXCLUDES(mu_, task_mu_);

 private:
  void StopTask() HV_REQUIRES(task_mu_) HV_EXCLUDES(mu_);
  void Run(DoneChan stop) HV_EXCLUDES(mu_);
  Duration Period() HV_REQUIRES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  const Time created_;
  const int encoder_threads_;
  // Start and Stop, one at a time.
  Mutex task_mu_ HV_ACQUIRED_BEFORE(mu_);
  Task task_ HV_GUARDED_BY(task_mu_);
  DoneChan stop_ HV_GUARDED_BY(task_mu_){0};
  Mutex mu_;
  std::string displays_ HV_GUARDED_BY(mu_);
  DeskFrameCallback on_frame_ HV_GUARDED_BY(mu_);
  bool busy_ HV_GUARDED_BY(mu_) = false;
  bool running_ HV_GUARDED_BY(mu_) = false;
  int width_ HV_GUARDED_BY(mu_);
  int height_ HV_GUARDED_BY(mu_);
  int fps_ HV_GUARDED_BY(mu_) = 30;
  int64_t bitrate_ HV_GUARDED_BY(mu_) = 2'000'000;
  bool want_key_ HV_GUARDED_BY(mu_) = true;
  bool want_refresh_ HV_GUARDED_BY(mu_) = false;
  bool period_changed_ HV_GUARDED_BY(mu_) = false;
  uint32_t next_n_ HV_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, Time> produced_at_ HV_GUARDED_BY(mu_);
  Chan<Unit> wake_{1};
};

}  // namespace halvern::desktest

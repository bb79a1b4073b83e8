/*
 * Runs a capture task that turns clock ticks into painted, encoded and numbered pictures for a
 * callback. Setters leave their wishes in fields under `mu_`, and the task collects them at its
 * next tick; a change of frame rate also wakes it to reset the ticker. Start and Stop are
 * serialized by `task_mu_`, which is taken before `mu_`. Painting, encoding and the callback run
 * with neither mutex held by the task, so setters don't wait for a picture.
 */
#include "halvern/bridge/desktest/synthetic_capturer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/sprintf.h"
#include "halvern/bridge/desktest/barcode.h"
#include "halvern/bridge/desktest/h264_encoder.h"
#include "types/wire/codec.h"

namespace halvern::desktest {
namespace {

std::string DefaultDisplays(int width, int height) {
  return Sprintf(R"([{"id":1,"name":"Synthetic","width":%d,"height":%d,"primary":true}])", width, height);
}

std::string FrameMeta(bool key, int64_t t_us, bool refresh, uint32_t n) {
  std::string m = Sprintf(R"({"k":%s,"t":%d)", key ? "true" : "false", t_us);
  if (refresh) m += R"(,"r":true)";
  return m + Sprintf(R"(,"n":%d,"captureSource":"synthetic"})", n);
}

// The rate pictures really come at, which falls below the one asked for
// when painting and encoding take longer than a period: the encoder shares
// its cap among the pictures it gets. Jitter under a tenth is ignored, so
// the encoder is not retold on every picture.
class PictureRate {
 public:
  // Smooths the spacing with weight 1/8 for the newest gap. Asked for 30 with a first gap of 50
  // ms, it moves to 20. A 40 ms gap then gives 48.75 ms, or 21 rounded, but one step is within a
  // tenth of 20, so 20 stays. The result never exceeds `asked`, and the first picture after a
  // reset returns `asked` itself.
  int Next(Time at, int asked) {
    if (!last_.IsZero()) {
      const double spacing = double(at.Sub(last_).count());
      spacing_ = spacing_ == 0 ? spacing : (7 * spacing_ + spacing) / 8;
    }
    last_ = at;
    int seen = asked;
    if (spacing_ > 0) seen = std::clamp(int(std::lround(1e9 / spacing_)), 1, asked);
    if (rate_ == 0 || std::abs(seen - rate_) * 10 > rate_) rate_ = seen;
    return rate_;
  }
  // A new frame rate or encoder starts the measurement afresh.
  void Reset() { *this = PictureRate(); }

 private:
  Time last_;
  double spacing_ = 0;  // nanoseconds, smoothed
  int rate_ = 0;
};

}  // namespace

SyntheticCapturer::SyntheticCapturer(DeskFrameCallback on_frame, std::shared_ptr<qvtime::Clock> clock,
                                     SyntheticCapturerOptions opts)
    : clock_(clock ? std::move(clock) : std::make_shared<qvtime::StdClock>()),
      created_(clock_->Now()),
      encoder_threads_(opts.encoder_threads),
      displays_(DefaultDisplays(opts.width, opts.height)),
      on_frame_(std::move(on_frame)),
      width_(opts.width),
      height_(opts.height) {}

SyntheticCapturer::~SyntheticCapturer() {
  MutexLock l(task_mu_);
  StopTask();
}

void SyntheticCapturer::SetDisplays(std::string json) {
  MutexLock l(mu_);
  displays_ = std::move(json);
}

void SyntheticCapturer::SetFrameCallback(DeskFrameCallback on_frame) {
  MutexLock l(mu_);
  on_frame_ = std::move(on_frame);
}

bool SyntheticCapturer::running() {
  MutexLock l(mu_);
  return running_;
}

uint32_t SyntheticCapturer::produced() {
  MutexLock l(mu_);
  return static_cast<uint32_t>(produced_at_.size());
}

std::optional<Time> SyntheticCapturer::ProducedAt(uint32_t n) {
  MutexLock l(mu_);
  auto it = produced_at_.find(n);
  if (it == produced_at_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> SyntheticCapturer::ListDisplays() {
  // As in the other recorded operations, a scripted failure returns here, before any state is read
  // or changed.
  HV_RETURN_IF_ERROR(calls.Record("ListDisplays"));
  MutexLock l(mu_);
  return displays_;
}

Error SyntheticCapturer::RequestKeyframe() {
  HV_RETURN_IF_ERROR(calls.Record("RequestKeyframe"));
  MutexLock l(mu_);
  want_key_ = true;
  return {};
}

Error SyntheticCapturer::RequestRefresh(int64_t token) {
  HV_RETURN_IF_ERROR(calls.Record("RequestRefresh", Sprintf("%d", token)));
  // No long-term references here: every refresh is a key frame.
  MutexLock l(mu_);
  want_key_ = true;
  want_refresh_ = true;
  return {};
}

void SyntheticCapturer::SetBusy(bool busy) {
  MutexLock l(mu_);
  busy_ = busy;
}

Error SyntheticCapturer::SetBitrate(int32_t bps) {
  HV_RETURN_IF_ERROR(calls.Record("SetBitrate", Sprintf("%d", bps)));
  MutexLock l(mu_);
  if (bps >= 1) bitrate_ = bps;
  return {};
}

Error SyntheticCapturer::SetCodec(const std::string& codec) {
  HV_RETURN_IF_ERROR(calls.Record("SetCodec", codec));
  if (codec != "h264") return Errorf("no encoder for %s", codec);
  return {};
}

Error SyntheticCapturer::SetCompositeCursor(bool on) {
  return calls.Record("SetCompositeCursor", on ? "true" : "false");
}

// The wake-up channel holds one item. If it is full, a wake-up is already pending and the task
// will read the newest `fps_` then, so a failed TrySend loses nothing.
Error SyntheticCapturer::SetFrameRate(int32_t fps) {
  HV_RETURN_IF_ERROR(calls.Record("SetFrameRate", Sprintf("%d", fps)));
  {
    MutexLock l(mu_);
    fps_ = std::clamp(fps, 1, 120);
    period_changed_ = true;
  }
  (void)wake_.TrySend(Unit{});
  return {};
}

Error SyntheticCapturer::SetResolution(int32_t width, int32_t height, int32_t max_fps) {
  HV_RETURN_IF_ERROR(calls.Record("SetResolution", Sprintf("%dx%d@%d", width, height, max_fps)));
  {
    MutexLock l(mu_);
    if (!running_) return Error::New("capture not running");
    // A refused size such as 1281x720 leaves the old size, rate and flags as they were.
    if (width < 16 || height < 16 || width % 2 || height % 2) {
      return Errorf("could not rebuild encoder at %dx%d", width, height);
    }
    width_ = width;
    height_ = height;
    if (max_fps > 0) fps_ = std::clamp(max_fps, 1, 120);
    want_key_ = true;
    period_changed_ = true;
  }
  (void)wake_.TrySend(Unit{});
  return {};
}

Result<std::string> SyntheticCapturer::Start(const std::string& config) {
  HV_RETURN_IF_ERROR(calls.Record("Start", config));
  bridge::deskCaptureConfig cfg;
  if (Error e = wire::Unmarshal(config, &cfg)) return Errorf("malformed capture config: %v", e);
  bridge::deskCapturerInfo info;
  MutexLock t(task_mu_);
  // A second Start ends the earlier run first. This must precede setting `running_`, which
  // StopTask clears. Frame numbers carry on from the earlier run, so `produced_at_` keeps one
  // entry per number.
  StopTask();
  {
    MutexLock l(mu_);
    // A missing or negative MaxFPS gives 30, and 500 is cut to 120.
    fps_ = static_cast<int>(std::clamp<int64_t>(cfg.MaxFPS > 0 ? cfg.MaxFPS : 30, 1, 120));
    if (cfg.InitialBitrate > 0) bitrate_ = cfg.InitialBitrate;
    want_key_ = true;
    running_ = true;
    info.Width = width_;
    info.Height = height_;
  }
  info.Codec = "h264";
  info.EncodeCodecs = std::vector<std::string>{"h264"};
  info.DisplayID = cfg.DisplayID > 0 ? cfg.DisplayID : 1;
  info.CaptureSource = "synthetic";
  stop_ = DoneChan(0);
  task_ = Go("desktest-capture", [this, stop = stop_] { Run(stop); });
  return wire::Marshal(info);
}

Error SyntheticCapturer::Stop() {
  HV_RETURN_IF_ERROR(calls.Record("Stop"));
  MutexLock t(task_mu_);
  StopTask();
  return {};
}

// Joins without holding `mu_`, because the task needs that mutex to finish its picture. A frame
// callback must not call Start or Stop: it runs on the very task being joined here.
void SyntheticCapturer::StopTask() {
  if (!task_.Joinable()) return;
  stop_.Close();
  task_.Join();
  MutexLock l(mu_);
  running_ = false;
}

Duration SyntheticCapturer::Period() { return Duration(std::chrono::seconds(1)) / fps_; }

void SyntheticCapturer::Run(DoneChan stop) {
  Duration period;
  {
    MutexLock l(mu_);
    period = Period();
    period_changed_ = false;
  }
  qvtime::Ticker ticker = clock_->NewTicker(period);
  std::unique_ptr<H264Encoder> enc;
  std::vector<uint8_t> picture;
  int64_t bitrate = 0;
  int asked_fps = 0, enc_fps = 0;
  PictureRate rate;
  for (;;) {
    switch (Select(Recv(stop), Recv(wake_), Recv(ticker.C))) {
      case 0: ticker.ctl->Stop(); return;
      case 1: {
        MutexLock l(mu_);
        // Only a real change resets the ticker, so a wake-up left over from before this run does
        // nothing. No picture is made on this path.
        if (period_changed_) ticker.ctl->Reset(Period());
        period_changed_ = false;
        continue;
      }
      default: break;
    }
    int width, height, fps;
    bool key, refresh;
    int64_t want_bitrate;
    {
      MutexLock l(mu_);
      width = width_;
      height = height_;
      fps = fps_;
      key = want_key_;
      refresh = want_refresh_;
      want_bitrate = bitrate_;
      // Requests are taken and cleared in one locked step, so one arriving during painting is kept
      // for the next picture.
      want_key_ = want_refresh_ = false;
    }
    if (!enc || enc->width() != width || enc->height() != height) {
      Result<std::unique_ptr<H264Encoder>> opened = H264Encoder::Open(width, height, fps, want_bitrate, encoder_threads_);
      // The old encoder, if there is one, stays in place and opening is tried again at the next
      // tick.
      if (!opened.ok()) continue;
      enc = std::move(*opened);
      bitrate = want_bitrate;
      enc_fps = fps;
      rate.Reset();
      key = true;
    }
    if (want_bitrate != bitrate) enc->SetBitrate(bitrate = want_bitrate);
    // Spacing measured at the old rate would hold the new one down: after a change from 30 to 60,
    // gaps of 33 ms would still read as 30.
    if (fps != asked_fps) rate.Reset();
    asked_fps = fps;
    const Time at = clock_->Now();
    if (const int r = rate.Next(at, fps); r != enc_fps) enc->SetFrameRate(enc_fps = r);
    picture.resize(static_cast<size_t>(width) * height * 4);
    uint32_t n;
    DeskFrameCallback on_frame;
    bool busy;
    {
      MutexLock l(mu_);
      n = next_n_;
      on_frame = on_frame_;
      busy = busy_;
    }
    PaintSyntheticScreen(n, width, height, picture.data(), width * 4);
    if (busy) PaintBusyNoise(n, width, height, picture.data(), width * 4);
    Result<EncodedFrame> frame = enc->Encode(picture.data(), width * 4, key);
    // The number advances only after a successful encode, so a failed picture leaves no gap and
    // its number is used again.
    if (!frame.ok()) continue;
    {
      MutexLock l(mu_);
      // Numbers skip 0 when they wrap.
      next_n_ = n + 1 == 0 ? 1 : n + 1;
      produced_at_[n] = at;
    }
    // The time is in microseconds since construction, not since Start: a picture 2 s in carries
    // 2000000.
    if (on_frame) on_frame(frame->data, FrameMeta(frame->key, at.Sub(created_).count() / 1000, refresh, n));
  }
}

}  // namespace halvern::desktest

/*
 * Samples the X pointer on a thread of its own and hands changes to a callback. The constructor
 * starts the loop, which opens a screen, reopens it once it is unhealthy, and passes it with the
 * current origin to the sampler. The sampler remembers what it last reported and stays silent
 * while nothing differs. The destructor raises the stop flag, wakes the loop and joins it, so no
 * report comes after it returns.
 */
#include "host/halvern/desk/capture/cursor_capture.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace velmora::desk {

void CursorSampler::Sample(Screen& screen, double origin_x, double origin_y, const ReportFn& report) {
  if (tick_++ % 2 == 0) {
    // A shape that cannot be read leaves the previous one in place.
    auto shape = screen.Pointer();
    if (shape && shape->geometry.w >= 1 && (!shape_ || shape->serial != shape_->serial)) shape_ = std::move(shape);
  }
  auto pos = screen.PointerPosition();
  if (!pos) return;
  double x = pos->first - origin_x, y = pos->second - origin_y;
  // Both start at -1, so a pointer at (0, 0) counts as moved on the first sample.
  bool moved = std::fabs(x - last_x_) >= 1 || std::fabs(y - last_y_) >= 1;
  // The serial decides whether a fetched shape is kept, the contents whether it is sent: a new
  // serial with the same picture causes no report.
  bool with_pixels = shape_ && (shape_->geometry != last_geometry_ || shape_->pixels != last_pixels_);
  if (!moved && !with_pixels) return;
  last_x_ = x;
  last_y_ = y;
  if (with_pixels) {
    last_geometry_ = shape_->geometry;
    last_pixels_ = shape_->pixels;
  }
  std::string meta = CursorMetaJSON(last_geometry_, std::lround(x), std::lround(y));
  report(with_pixels ? std::span<const uint8_t>(last_pixels_) : std::span<const uint8_t>(), meta);
}

CursorCapture::CursorCapture(ScreenOpener opener, std::function<std::pair<double, double>()> origin,
                             ReportFn report)
    : opener_(std::move(opener)), origin_(std::move(origin)), report_(std::move(report)) {
  thread_ = std::thread([this] { Run(); });
}

CursorCapture::~CursorCapture() {
  {
    halvern::MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void CursorCapture::Run() {
  constexpr auto kTick = std::chrono::milliseconds(16);
  std::unique_ptr<Screen> screen;
  CursorSampler sampler;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    {
      halvern::MutexLock l(mu_);
      while (!stopping_ && cv_.WaitUntil(mu_, next)) {
      }
      if (stopping_) return;
    }
    next += kTick;
    // After a slow open or sample the schedule restarts from now instead of running the missed
    // ticks in a burst. With next at 16 ms, a thread arriving at 40 ms restarts there, while one
    // arriving at 20 ms just runs its next tick at once.
    if (auto late = std::chrono::steady_clock::now(); late > next + kTick) next = late;
    if (!screen || !screen->Healthy()) {
      screen.reset();
      auto opened = opener_();
      if (!opened) {
        // The capture thread reports a lost display; this one retries quietly.
        next += std::chrono::seconds(1);
        continue;
      }
      screen = std::move(*opened);
    }
    auto [ox, oy] = origin_();
    sampler.Sample(*screen, ox, oy, report_);
  }
}

}  // namespace velmora::desk

// File: host/halvern/desk/capture/cursor_capture.h
//
// `CursorCapture`: while the viewers draw the pointer themselves, reports
// its position (relative to the captured display) when it moved a whole
// pixel, and its shape when that changed, every 16 ms on a thread and X
// connection of its own. Shapes are fetched every second tick.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "host/halvern/desk/capture/screen.h"

namespace velmora::desk {

using ReportFn = std::function<void(std::span<const uint8_t> pixels, const std::string& meta)>;

// The report rules alone, one sample at a time.
class CursorSampler {
 public:
  // Reports through `report` when the pointer moved or its shape changed.
  void Sample(Screen& screen, double origin_x, double origin_y, const ReportFn& report);

 private:
  uint64_t tick_ = 0;
  std::optional<PointerImage> shape_;  // newest shape fetched
  CursorGeometry last_geometry_;
  Bytes last_pixels_;
  double last_x_ = -1, last_y_ = -1;
};

class CursorCapture {
 public:
  // origin: the captured display's corner, read at every sample.
  CursorCapture(ScreenOpener opener, std::function<std::pair<double, double>()> origin, ReportFn report);
  ~CursorCapture();  // stops
  CursorCapture(const CursorCapture&) = delete;
  CursorCapture& operator=(const CursorCapture&) = delete;

 private:
  void Run();

  ScreenOpener opener_;
  std::function<std::pair<double, double>()> origin_;
  ReportFn report_;
  halvern::Mutex mu_;
  halvern::CondVar cv_;
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace velmora::desk

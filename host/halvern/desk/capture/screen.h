// File: host/halvern/desk/capture/screen.h
//
// `Screen`: what the capture thread needs of a display server, behind an
// interface so that the capture rules run against a fake in tests. One
// Screen is one connection, used by the thread that opened it only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host/halvern/desk/capture/capture_rules.h"
#include "host/halvern/desk/capture/video_encoder.h"

namespace velmora::desk {

struct Monitor {
  DisplayInfo info;  // width and height in pixels (points, at one pixel a point)
  int x = 0;         // top-left corner on the root window
  int y = 0;
};

// The pointer as the server draws it: straight BGRA, rows from the top.
struct PointerImage {
  int x = 0;  // position on the root window
  int y = 0;
  CursorGeometry geometry;
  Bytes pixels;
  uint32_t serial = 0;  // changes with the shape
};

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::vector<Monitor> Monitors() = 0;
  // Changed rectangles inside the monitor since the previous call (those
  // with width and height above 0); none when the server reports no damage.
  virtual std::optional<int> TakeDirty(const Monitor& m) = 0;
  // The monitor's pixels, valid until the next Grab; the pointer is not in them.
  virtual halvern::Result<BgrxImage> Grab(const Monitor& m) = 0;
  // The pointer's place on the root window; none when the server cannot tell.
  virtual std::optional<std::pair<double, double>> PointerPosition() = 0;
  // The pointer with its shape; none when the server cannot tell.
  virtual std::optional<PointerImage> Pointer() = 0;
  // False once the connection broke.
  virtual bool Healthy() = 0;
};

using ScreenOpener = std::function<halvern::Result<std::unique_ptr<Screen>>()>;

// Straight BGRA pointer pixels blended over a BGRX picture at (x, y).
void BlendPointer(uint8_t* bgrx, int stride, int width, int height, const PointerImage& p, int x, int y);

}  // namespace velmora::desk

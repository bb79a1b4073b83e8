// File: host/halvern/desk/capture/pointer_shape.h
//
// The pointer's shape as the bridge takes it: straight BGRA (0 where alpha
// is 0), at most 512 px a side (larger shapes are scaled down to fit, hot
// spot alike, since the bridge drops anything bigger), hot spot inside.
#pragma once

#include <cstdint>
#include <span>

#include "host/halvern/desk/capture/screen.h"

namespace velmora::desk {

inline constexpr int kMaxPointerSide = 512;

// From the server's premultiplied ARGB words (one per pixel, rows from the
// top); an empty geometry when w or h is below 1.
PointerImage PointerFromARGB(int w, int h, int hot_x, int hot_y, std::span<const uint32_t> argb);

}  // namespace velmora::desk

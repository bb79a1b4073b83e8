// File: host/runner/frame_barcode.h
//
// A frame's index written across the top of a picture, for measuring what
// reaches a viewer: 24 bits of index and an 8-bit check, one flat black or
// white cell each, a thirty-second of the width wide and a twenty-fourth of
// the height high, so they survive any encoder and scaler the measurement
// uses. The benchmark's pattern paints it; `velmora --no-ui` reads it.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::runner {

inline constexpr uint32_t kFrameBarcodeMask = 0xFFFFFF;

// Paints index (its low 24 bits) into the top band of a BGRA picture.
void PaintFrameBarcode(uint32_t index, uint8_t* bgra, int stride, int width, int height);
// The index in the top band of a BGRA (or BGRX) picture; none when the
// picture is too small or the check does not match.
std::optional<uint32_t> ReadFrameBarcode(const uint8_t* bgra, int stride, int width, int height);

}  // namespace velmora::runner

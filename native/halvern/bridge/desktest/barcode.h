// File: halvern/bridge/desktest/barcode.h
//
// The synthetic screen: a dark desktop with a square that moves every
// frame, and across the top a barcode of the frame's number, 32 bits and an
// 8-bit CRC, one black or white cell each. The cells are large and flat, so
// they survive the encoder at any bitrate the tests use, and a decoder can
// tell which frame it shows, or that a picture is damaged.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace halvern::desktest {

// Paints frame `n` into a BGRA picture of width x height pixels.
void PaintSyntheticScreen(uint32_t n, int width, int height, uint8_t* bgra, int stride);
// Fills everything below the barcode with noise that changes every frame:
// content no encoder can shrink, so the encoded size follows the bitrate.
void PaintBusyNoise(uint32_t n, int width, int height, uint8_t* bgra, int stride);

// The frame number in a decoded picture's luma plane; an error when the
// cells do not carry a number with a matching check.
Result<uint32_t> ReadBarcode(const uint8_t* luma, int stride, int width, int height);

}  // namespace halvern::desktest

#include "host/runner/frame_barcode.h"

#include <cstring>

namespace velmora::runner {
namespace {

constexpr int kIndexBits = 24;
constexpr int kCells = 32;

uint32_t Check(uint32_t index) { return ((index ^ (index >> 8) ^ (index >> 16)) & 0xFF) ^ 0xA5; }

uint32_t Word(uint32_t index) {
  index &= kFrameBarcodeMask;
  return (index << 8) | Check(index);
}

int BandHeight(int height) { return height / 24; }

}  // namespace

void PaintFrameBarcode(uint32_t index, uint8_t* bgra, int stride, int width, int height) {
  const int cell = width / kCells;
  const int band = BandHeight(height);
  if (cell < 1 || band < 1) return;
  const uint32_t word = Word(index);
  for (int y = 0; y < band; y++) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
    for (int c = 0; c < kCells; c++) {
      const uint8_t v = ((word >> (kCells - 1 - c)) & 1) != 0 ? 255 : 0;
      uint8_t* px = row + static_cast<ptrdiff_t>(c) * cell * 4;
      for (int x = 0; x < cell; x++) {
        px[4 * x] = px[4 * x + 1] = px[4 * x + 2] = v;
        px[4 * x + 3] = 255;
      }
    }
  }
}

std::optional<uint32_t> ReadFrameBarcode(const uint8_t* bgra, int stride, int width, int height) {
  const int cell = width / kCells;
  const int band = BandHeight(height);
  if (cell < 4 || band < 4) return std::nullopt;
  uint32_t word = 0;
  for (int c = 0; c < kCells; c++) {
    // The middle of the cell, away from edges the encoder blurs.
    int sum = 0, n = 0;
    for (int y = band / 4; y < band - band / 4; y += 2) {
      const uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
      for (int x = c * cell + cell / 4; x < c * cell + cell - cell / 4; x += 2) {
        const uint8_t* px = row + static_cast<ptrdiff_t>(x) * 4;
        sum += (px[0] + 2 * px[1] + px[2]) / 4;
        n++;
      }
    }
    word = (word << 1) | (n > 0 && sum / n >= 128 ? 1u : 0u);
  }
  const uint32_t index = word >> 8;
  if ((word & 0xFF) != Check(index)) return std::nullopt;
  return index;
}

}  // namespace velmora::runner

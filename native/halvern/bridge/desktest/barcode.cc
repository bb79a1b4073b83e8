#include "halvern/bridge/desktest/barcode.h"

#include <algorithm>

namespace halvern::desktest {
namespace {

constexpr int kDataBits = 32;
constexpr int kCells = kDataBits + 8;
constexpr int kSquare = 96;

int BandHeight(int height) { return std::max(16, height / 12); }

// CRC-8, polynomial x^8 + x^2 + x + 1.
uint8_t Check(uint32_t v) {
  uint8_t crc = 0;
  for (int i = 3; i >= 0; --i) {
    crc ^= static_cast<uint8_t>(v >> (8 * i));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Bit `cell` of the band, the number's top bit first.
bool CellBit(uint64_t word, int cell) { return (word >> (kCells - 1 - cell)) & 1; }

void Fill(uint8_t* bgra, int stride, int x0, int y0, int w, int h, const uint8_t (&px)[4]) {
  for (int y = y0; y < y0 + h; ++y) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
    for (int x = x0; x < x0 + w; ++x) std::copy(px, px + 4, row + 4 * x);
  }
}

}  // namespace

void PaintSyntheticScreen(uint32_t n, int width, int height, uint8_t* bgra, int stride) {
  static constexpr uint8_t kDesk[4] = {60, 40, 30, 255}, kSquareColour[4] = {0, 160, 255, 255};
  static constexpr uint8_t kWhite[4] = {255, 255, 255, 255}, kBlack[4] = {0, 0, 0, 255};
  Fill(bgra, stride, 0, 0, width, height, kDesk);
  const int band = BandHeight(height);
  const int free_h = std::max(1, height - band - kSquare);
  const int free_w = std::max(1, width - kSquare);
  const int sx = static_cast<int>((n * 8u) % static_cast<uint32_t>(free_w));
  const int sy = band + static_cast<int>((n * 4u) % static_cast<uint32_t>(free_h));
  Fill(bgra, stride, sx, sy, std::min(kSquare, width - sx), std::min(kSquare, height - sy), kSquareColour);
  const uint64_t word = (static_cast<uint64_t>(n) << 8) | Check(n);
  const int cell_w = width / kCells;
  for (int c = 0; c < kCells; ++c) Fill(bgra, stride, c * cell_w, 0, cell_w, band, CellBit(word, c) ? kWhite : kBlack);
}

Result<uint32_t> ReadBarcode(const uint8_t* luma, int stride, int width, int height) {
  const int band = BandHeight(height);
  const int cell_w = width / kCells;
  if (cell_w < 4) return Error::New("picture too small for a barcode");
  uint64_t word = 0;
  for (int c = 0; c < kCells; ++c) {
    // The middle of each cell, away from the edges the encoder smears.
    int64_t sum = 0, count = 0;
    for (int y = band / 4; y < 3 * band / 4; ++y) {
      const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
      for (int x = c * cell_w + cell_w / 4; x < c * cell_w + 3 * cell_w / 4; ++x, ++count) sum += row[x];
    }
    word = (word << 1) | (sum > 128 * count ? 1u : 0u);
  }
  const auto n = static_cast<uint32_t>(word >> 8);
  if (Check(n) != static_cast<uint8_t>(word)) return Error::New("barcode check failed");
  return n;
}

void PaintBusyNoise(uint32_t n, int width, int height, uint8_t* bgra, int stride) {
  uint32_t x = n * 2654435761u + 1;
  for (int y = BandHeight(height); y < height; ++y) {
    uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
    for (int px = 0; px < width; ++px) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      row[4 * px] = row[4 * px + 1] = row[4 * px + 2] = static_cast<uint8_t>(x);
      row[4 * px + 3] = 0xFF;
    }
  }
}

}  // namespace halvern::desktest

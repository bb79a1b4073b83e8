/*
 * Turns premultiplied ARGB words into a straight BGRA shape of bounded size, and blends such a
 * shape over a BGRX picture. Builder and blend share one packed layout, alpha last and no row
 * padding, so pixel (col, row) starts at byte (row * w + col) * 4.
 */
#include "host/halvern/desk/capture/pointer_shape.h"

#include <algorithm>
#include <cmath>

namespace velmora::desk {

namespace {

// a must not be 0, so the caller skips such pixels. Adding a / 2 rounds to nearest: c 64 at a 128
// gives 16384 / 128 = 128. The cap catches a colour above its alpha.
uint8_t Unpremultiply(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

}  // namespace

PointerImage PointerFromARGB(int w, int h, int hot_x, int hot_y, std::span<const uint32_t> argb) {
  PointerImage p;
  if (w < 1 || h < 1 || argb.size() < static_cast<size_t>(w) * h) return p;
  double scale = std::min(1.0, static_cast<double>(kMaxPointerSide) / std::max(w, h));
  int ow = std::max(1, static_cast<int>(std::lround(w * scale)));
  int oh = std::max(1, static_cast<int>(std::lround(h * scale)));
  p.pixels.assign(static_cast<size_t>(ow) * oh * 4, 0);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      // Nearest source pixel: pointers are small and sharp-edged.
      int sx = std::min(w - 1, static_cast<int>(x / scale));
      int sy = std::min(h - 1, static_cast<int>(y / scale));
      uint32_t px = argb[static_cast<size_t>(sy) * w + sx];
      uint32_t a = px >> 24;
      if (a == 0) continue;
      uint8_t* out = &p.pixels[(static_cast<size_t>(y) * ow + x) * 4];
      out[0] = Unpremultiply(px & 0xFF, a);
      out[1] = Unpremultiply((px >> 8) & 0xFF, a);
      out[2] = Unpremultiply((px >> 16) & 0xFF, a);
      out[3] = static_cast<uint8_t>(a);
    }
  }
  // Rounding can land one past the edge, hence the clamp: a shape 1024 px wide halves to 512, and
  // hot_x 1023 becomes 512, then 511.
  int hx = std::clamp(static_cast<int>(std::lround(hot_x * scale)), 0, ow - 1);
  int hy = std::clamp(static_cast<int>(std::lround(hot_y * scale)), 0, oh - 1);
  p.geometry = {ow, oh, hx, hy, ow, oh, hx, hy};
  return p;
}

void BlendPointer(uint8_t* bgrx, int stride, int width, int height, const PointerImage& p, int x, int y) {
  const auto& g = p.geometry;
  for (int row = 0; row < g.h; ++row) {
    int dy = y - g.hot_y + row;
    if (dy < 0 || dy >= height) continue;
    for (int col = 0; col < g.w; ++col) {
      int dx = x - g.hot_x + col;
      if (dx < 0 || dx >= width) continue;
      const uint8_t* s = &p.pixels[(static_cast<size_t>(row) * g.w + col) * 4];
      uint8_t* d = bgrx + static_cast<size_t>(dy) * stride + static_cast<size_t>(dx) * 4;
      // Rounded to nearest: 200 over 100 at alpha 128 is 38427 / 255 = 150.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * s[3] + d[c] * (255 - s[3]) + 127) / 255);
    }
  }
}

}  // namespace velmora::desk

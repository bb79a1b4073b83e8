// File: host/halvern/desk/render/picture_convert.h
//
// Decoded pictures to RGB32 and PNG, with swscale honouring each picture's
// own colour range and matrix. `Scaler` keeps its context between calls and
// belongs to one thread at a time.
#pragma once

#include <QImage>
#include <QSize>
#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace velmora::desk {

class Scaler {
 public:
  Scaler() = default;
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Converts `frame` into `out` (Format_RGB32), scaled to out's size; false
  // when swscale cannot take the picture.
  bool Convert(const AVFrame& frame, QImage& out);

 private:
  SwsContext* ctx_ = nullptr;
};

// The size at which to show a picture of `picture` in a view of `display`:
// the largest with the picture's aspect that fits, at least 1×1; the
// picture's own size when no display size is known.
QSize ShownSize(QSize picture, QSize display);

// The picture at its own size as PNG bytes; none when it cannot be made.
std::optional<std::vector<uint8_t>> EncodePng(const AVFrame& frame);

}  // namespace velmora::desk

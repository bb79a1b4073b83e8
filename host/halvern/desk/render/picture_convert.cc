/*
 * Turns decoded frames into RGB32 images through swscale and into PNG bytes through Qt. EncodePng
 * builds an image of the frame's own size and runs it through a Scaler of its own, while ShownSize
 * only computes the target size for a caller that scales to a view.
 */
#include "host/halvern/desk/render/picture_convert.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace velmora::desk {
namespace {

// The "J" formats are the full-range twins of the plain ones; swscale wants
// the plain format with the range given separately.
AVPixelFormat PlainFormat(AVPixelFormat f) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    default: return f;
  }
}

bool FullRange(const AVFrame& f) {
  switch (f.format) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P: case AV_PIX_FMT_YUVJ440P:
      return true;
    default:
      return f.color_range == AVCOL_RANGE_JPEG;
  }
}

}  // namespace

Scaler::~Scaler() { sws_freeContext(ctx_); }

bool Scaler::Convert(const AVFrame& frame, QImage& out) {
  if (frame.width <= 0 || frame.height <= 0 || out.isNull()) return false;
  const AVPixelFormat src = PlainFormat(static_cast<AVPixelFormat>(frame.format));
  // Format_RGB32 is 0xffRRGGBB in native order: BGRA bytes on little endian.
  ctx_ = sws_getCachedContext(ctx_, frame.width, frame.height, src, out.width(), out.height(), AV_PIX_FMT_BGRA,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (ctx_ == nullptr) return false;
  // sws_getCoefficients falls back to BT.601 for an unspecified matrix.
  const int* matrix = sws_getCoefficients(frame.colorspace);
  // Set on each call because the cache lookup ignores matrix and range, which may change between
  // frames of equal size. The output is full range, and 1 << 16 is 1.0 in 16.16 fixed point,
  // leaving contrast and saturation unchanged.
  sws_setColorspaceDetails(ctx_, matrix, FullRange(frame) ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  uint8_t* dst[4] = {out.bits(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out.bytesPerLine()), 0, 0, 0};
  const int rows = sws_scale(ctx_, frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  // Anything but a full set of output rows counts as failure, even if some rows were written.
  return rows == out.height();
}

QSize ShownSize(QSize picture, QSize display) {
  if (display.isEmpty()) return picture;
  // The smaller ratio makes both sides fit: 1280×720 in 800×600 gives min(0.625, 0.833), so
  // 800×450.
  const double scale =
      std::min(double(display.width()) / picture.width(), double(display.height()) / picture.height());
  // A very flat picture could round to zero on one side: 1000×1 at scale 0.1 gives 100×0, which
  // becomes 100×1.
  return QSize(std::max(1L, std::lround(picture.width() * scale)), std::max(1L, std::lround(picture.height() * scale)));
}

std::optional<std::vector<uint8_t>> EncodePng(const AVFrame& frame) {
  QImage image(frame.width, frame.height, QImage::Format_RGB32);
  // QImage is null for a zero or negative size or when allocation fails.
  if (image.isNull()) return std::nullopt;
  Scaler scaler;
  if (!scaler.Convert(frame, image)) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return std::nullopt;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace velmora::desk

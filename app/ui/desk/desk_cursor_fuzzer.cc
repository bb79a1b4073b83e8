// Arbitrary cursor data and geometry as a host may send them: the shape
// decoder never crashes, never keeps a shape above the cap or one the
// filters refuse; the filters take any raw pixels; the cursor record and
// the placement take any numbers.
#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/bridge/halvern/desk_records.h"
#include "app/ui/desk/desk_cursor.h"
#include "app/ui/desk/desk_geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::desk;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

  // The bytes as the image file of a shape.
  const std::string base64 = bytes.toBase64().toStdString();
  if (const std::optional<QImage> shape = decodeCursorShape(base64)) {
    if (shape->width() > kMaxCursorSide || shape->height() > kMaxCursorSide) abort();
    if (!cursorImageHasVisiblePixels(*shape) || cursorBitmapIsDegenerateSolid(*shape)) abort();
  }
  // And as a Base64 text of their own.
  (void)decodeCursorShape(std::string(bytes.constData(), size_t(bytes.size())));

  // Raw pixels: two bytes of width and height, then RGBA.
  if (size >= 2) {
    const int w = data[0] % 64, h = data[1] % 64;
    QImage image(w, h, QImage::Format_RGBA8888);
    if (!image.isNull()) {
      image.fill(0);
      const size_t n = std::min(size - 2, size_t(image.sizeInBytes()));
      std::memcpy(image.bits(), data + 2, n);
      const bool visible = cursorImageHasVisiblePixels(image);
      if (cursorBitmapIsDegenerateSolid(image) && !visible) abort();  // a solid block has opaque pixels
    }
  }

  // The cursor record and its placement from any numbers.
  const auto cursor = velmora::bridge::DeskStreamCursor::fromJson(std::string(bytes.constData(), size_t(size)));
  if (cursor.ok()) {
    const auto& c = *cursor;
    if (const auto box = placeRemoteCursor(QPointF(double(c.x), double(c.y)), double(c.phx), double(c.phy),
                                           double(c.ph), double(c.pw))) {
      if (!(box->width >= 0.75 && box->height >= 0.75)) abort();
    }
    (void)mapToHostPixels(false, QSizeF(double(c.w), double(c.h)), QPointF(double(c.x), double(c.y)),
                          QSizeF(double(c.pw), double(c.ph)));
  }
  return 0;
}

/*
 * Turns clipboard bytes into a QImage only after the cheaper checks on emptiness, format and
 * declared size have passed, and hashes bytes to hex.
 */
#include "host/halvern/desk/clipboard/clipboard_image.h"

#include <openssl/sha.h>

#include <QBuffer>
#include <QImageReader>

#include "base/hex.h"

namespace velmora::desk {
namespace {

constexpr int kMaxSide = 8192;

}  // namespace

std::optional<CheckedImage> DecodeClipboardImage(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Qt 6 refuses images above its 256 MiB allocation limit by itself; the
  // size is checked before any pixel is decoded.
  const QByteArray format = reader.format();
  if (format != "png" && format != "jpeg") return std::nullopt;
  const QSize size = reader.size();
  // Each side is bounded on its own: 8192 by 8192 passes, 8193 by 1 does not. A size the reader
  // cannot tell is refused too.
  if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide) return std::nullopt;
  CheckedImage out;
  out.is_png = format == "png";
  // Damaged data can pass the header checks and fail only here.
  if (!reader.read(&out.image) || out.image.isNull()) return std::nullopt;
  return out;
}

std::string Sha256Hex(const QByteArray& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()), digest);
  return halvern::HexEncode(std::span<const uint8_t>(digest, SHA256_DIGEST_LENGTH));
}

}  // namespace velmora::desk

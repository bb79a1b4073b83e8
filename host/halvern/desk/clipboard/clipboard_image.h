// File: host/halvern/desk/clipboard/clipboard_image.h
//
// What an image from outside must be before it goes on the clipboard: PNG
// or JPEG, at most 8192 pixels a side, decoded within Qt's allocation
// limit. A viewer picks these bytes; anything else is refused unread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>
#include <string>

namespace velmora::desk {

struct CheckedImage {
  QImage image;
  bool is_png = false;
};

// The decoded image; none when bytes are not an image we take.
std::optional<CheckedImage> DecodeClipboardImage(const QByteArray& bytes);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const QByteArray& bytes);

}  // namespace velmora::desk

// File: app/ui/desk/desk_cursor.h
//
// The host's cursor shapes: decoding one from the Base64 image the engine
// sends, and the filters that reject shapes not worth drawing (fully
// transparent, one solid block, or larger than the host's own cap).
#pragma once

#include <QImage>
#include <QSize>

#include <optional>
#include <string_view>

namespace velmora::desk {

// The host never sends a cursor above this; a header that claims more is
// refused before anything is allocated for it.
inline constexpr int kMaxCursorSide = 512;

// Any non-zero byte; true when the bytes cannot be read.
bool cursorImageHasVisiblePixels(const QImage& image);
// At least 90% of the area opaque-ish and every channel within 12 over it.
bool cursorBitmapIsDegenerateSolid(const QImage& image);

// The first frame of the image, when it decodes, fits the cap and passes
// both filters; none otherwise.
std::optional<QImage> decodeCursorShape(std::string_view base64);

}  // namespace velmora::desk

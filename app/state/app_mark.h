// File: app/state/app_mark.h
//
// The application's mark, drawn so that no image file is needed: a rounded
// square in the brand gradient (top left to bottom right) bearing a white
// hub glyph.
#pragma once

#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace velmora::state {

inline constexpr QRgb kBrandStart = 0xFF4361D3;
inline constexpr QRgb kBrandEnd = 0xFF16A394;

// The white hub glyph (a centre with four spokes) filling `box`.
void PaintHubGlyph(QPainter& p, const QRectF& box);
// The whole mark in `box`, with that corner radius.
void PaintAppMark(QPainter& p, const QRectF& box, qreal radius);
// The mark as an icon, for the tray.
QIcon AppMarkIcon();

}  // namespace velmora::state

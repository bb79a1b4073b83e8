/*
 * Draws the mark with QPainter in sizes relative to the box, so one routine serves each icon size.
 * PaintAppMark fills the square and lays the glyph inside it, and AppMarkIcon repeats that on
 * pixmaps.
 */
#include "app/state/app_mark.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <array>

namespace velmora::state {

void PaintHubGlyph(QPainter& p, const QRectF& box) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  QPen spoke(Qt::white, s * 0.09);
  spoke.setCapStyle(Qt::RoundCap);
  p.setPen(spoke);
  // Spoke ends at 0.36 plus dots of radius 0.11 reach 0.47 of the side from the centre, so the
  // glyph stays inside its box.
  const qreal arm = s * 0.36;
  const std::array<QPointF, 4> ends{c + QPointF(-arm, -arm), c + QPointF(arm, -arm), c + QPointF(-arm, arm),
                                    c + QPointF(arm, arm)};
  for (const QPointF& e : ends) p.drawLine(c, e);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The dots come after the spokes and cover their ends.
  p.drawEllipse(c, s * 0.17, s * 0.17);
  for (const QPointF& e : ends) p.drawEllipse(e, s * 0.11, s * 0.11);
  p.restore();
}

void PaintAppMark(QPainter& p, const QRectF& box, qreal radius) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(box.topLeft(), box.bottomRight());
  g.setColorAt(0, QColor::fromRgba(kBrandStart));
  g.setColorAt(1, QColor::fromRgba(kBrandEnd));
  QPainterPath path;
  path.addRoundedRect(box, radius, radius);
  p.fillPath(path, g);
  const qreal inset = box.width() * 0.22;
  PaintHubGlyph(p, box.adjusted(inset, inset, -inset, -inset));
  p.restore();
}

QIcon AppMarkIcon() {
  QIcon icon;
  for (int size : {18, 36, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    PaintAppMark(p, QRectF(0, 0, size, size), size * 0.28);
    // Painting must end before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace velmora::state

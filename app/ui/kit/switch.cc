// File: app/ui/kit/switch.cc
#include "app/ui/kit/switch.h"

#include <QPainter>

#include "app/ui/kit/app_style.h"

namespace velmora::kit {
namespace {

constexpr QSize kTrack(52, 32);
constexpr double kOutlineWidth = 2;
constexpr double kThumbOn = 24;
constexpr double kThumbOff = 16;
constexpr QRgb kDarkOffThumb = 0xFF6B7280;
constexpr double kDisabledOpacity = 0.38;

}  // namespace

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return kTrack; }

void Switch::paintEvent(QPaintEvent*) {
  const ThemeRoles& r = CurrentRoles();
  const bool on = isChecked();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(kDisabledOpacity);
  const QRectF track = QRectF(QPointF(0, (height() - kTrack.height()) / 2.0), QSizeF(kTrack))
                           .adjusted(kOutlineWidth / 2, kOutlineWidth / 2, -kOutlineWidth / 2, -kOutlineWidth / 2);
  const double radius = track.height() / 2;
  painter.setBrush(QColor::fromRgba(on ? r.primary : r.surfaceContainerHighest));
  painter.setPen(on ? QPen(Qt::NoPen) : QPen(QColor::fromRgba(r.outline), kOutlineWidth));
  painter.drawRoundedRect(track, radius, radius);

  const double thumb = on ? kThumbOn : kThumbOff;
  const double centre_x = on ? track.right() - radius : track.left() + radius;
  const QRgb thumb_rgb = on ? r.onPrimary : (CurrentBrightness() == Brightness::kDark ? kDarkOffThumb : 0xFFFFFFFF);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(thumb_rgb));
  painter.drawEllipse(QPointF(centre_x, track.center().y()), thumb / 2, thumb / 2);
}

}  // namespace velmora::kit

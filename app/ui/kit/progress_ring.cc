#include "app/ui/kit/progress_ring.h"

#include <QPainter>
#include <QPen>

#include "app/ui/kit/app_style.h"

namespace velmora::kit {

ProgressRing::ProgressRing(int size, int stroke, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), stroke_(stroke), color_(color) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  turn_.setStartValue(0.0);
  turn_.setEndValue(360.0);
  turn_.setDuration(1000);
  turn_.setLoopCount(-1);
  connect(&turn_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color_.value_or(QColor::fromRgba(CurrentRoles().primary)), stroke_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const qreal inset = stroke_ / 2.0;
  const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  p.drawArc(ring, static_cast<int>(-turn_.currentValue().toDouble() * 16), 270 * 16);
}

// Turning only while shown keeps hidden rings off the event loop.
void ProgressRing::showEvent(QShowEvent*) { turn_.start(); }
void ProgressRing::hideEvent(QHideEvent*) { turn_.stop(); }

}  // namespace velmora::kit

// File: app/ui/kit/badges.cc
#include "app/ui/kit/badges.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

namespace velmora::kit {
namespace {

// Paints both marks by hand, without child widgets or layouts. The pill's size hint, its eliding
// and its painting all compute from the same constants and from LabelFont, so a change to one of
// these has to suit all three or the label is cut at its natural size. Each mark takes one colour
// and gets its paler tints by scaling that colour's alpha.
constexpr int kPillIconPixels = 11;
constexpr int kPillGap = 4;
constexpr int kPillPaddingH = 8;
constexpr int kPillPaddingV = 3;
constexpr double kPillFillOpacity = 0.12;
constexpr double kPillBorderOpacity = 0.28;

constexpr double kGlowOpacity = 0.35;
constexpr double kGlowBlur = 6;
constexpr double kGlowSpread = 0.5;

QColor Faded(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

}  // namespace

Pill::Pill(PillSpec spec, QWidget* parent) : QWidget(parent), spec_(std::move(spec)) {
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);  // may shrink within its row
  if (spec_.maxWidth) setMaximumWidth(*spec_.maxWidth);
  // The label may be drawn cut short; assistive tools get it whole.
  setAccessibleName(spec_.label);
}

QFont Pill::LabelFont() const {
  QFont font = QApplication::font();
  font.setPixelSize(11);
  font.setWeight(QFont::DemiBold);
  return font;
}

QSize Pill::sizeHint() const {
  const QFontMetrics metrics(LabelFont());
  const int line = static_cast<int>(std::ceil(11 * 1.2));
  // One pixel more than the advance: eliding measures the text a little wider.
  const int width = 2 * kPillPaddingH + kPillIconPixels + kPillGap + metrics.horizontalAdvance(spec_.label) + 1;
  // The line height rounds up from 13.2 to 14, which is more than the 11 px icon, so the pill is
  // 14 + 2 * 3 = 20 px high.
  const QSize hint(width, std::max(line, kPillIconPixels) + 2 * kPillPaddingV);
  return spec_.maxWidth ? hint.boundedTo(QSize(*spec_.maxWidth, hint.height())) : hint;
}

// Room for the icon and its padding, 2 * 8 + 11 = 27 px: a layout may squeeze out the label but
// not the icon.
QSize Pill::minimumSizeHint() const { return QSize(2 * kPillPaddingH + kPillIconPixels, sizeHint().height()); }

QString Pill::shownLabel() const {
  // Everything but the text takes 31 px, so a pill 80 px wide leaves 49 for the label. At the
  // minimum width of 27 the result is -4, hence the clamp to zero below.
  const int room = width() - 2 * kPillPaddingH - kPillIconPixels - kPillGap;
  return QFontMetrics(LabelFont()).elidedText(spec_.label, Qt::ElideRight, std::max(0, room));
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 px border on pixel centres, where it is drawn sharp and stays
  // inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = box.height() / 2;  // fully rounded ends
  painter.setPen(QPen(Faded(spec_.color, kPillBorderOpacity), 1));
  painter.setBrush(Faded(spec_.color, kPillFillOpacity));
  painter.drawRoundedRect(box, radius, radius);

  const QRect icon_box(kPillPaddingH, (height() - kPillIconPixels) / 2, kPillIconPixels, kPillIconPixels);
  painter.setPen(spec_.color);
  if (IconFontLoaded()) {
    painter.setFont(IconFont(kPillIconPixels));
    painter.drawText(icon_box, Qt::AlignCenter, IconText(spec_.icon));
  }
  painter.setFont(LabelFont());
  // QRect::right() is left + width - 1, here 18, so the added 1 makes the text start at 23. The
  // remaining width equals the room computed in shownLabel.
  const QRect text_box(icon_box.right() + 1 + kPillGap, 0, width() - icon_box.right() - 1 - kPillGap - kPillPaddingH,
                       height());
  painter.drawText(text_box, Qt::AlignVCenter | Qt::AlignLeft, shownLabel());
}

StatusDot::StatusDot(QColor color, double size, QWidget* parent) : QWidget(parent), color_(color), size_(size) {
  // For a size of 10 this gives 10 + 2 * 7 = 24 px, the margin being 6.5 rounded up.
  const int side = static_cast<int>(std::ceil(size_)) + 2 * GlowMargin();
  setFixedSize(side, side);
}

int StatusDot::GlowMargin() { return static_cast<int>(std::ceil(kGlowBlur + kGlowSpread)); }

void StatusDot::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  const double radius = size_ / 2;
  // The shadow: the circle grown by the spread, blurred over the blur radius.
  const double glow_radius = radius + kGlowSpread + kGlowBlur;
  QRadialGradient glow(centre, glow_radius);
  const QColor shadow = Faded(color_, kGlowOpacity);
  glow.setColorAt(0, shadow);
  // Full shadow strength up to the edge of the spread, then a fade to nothing. With a size of 10
  // the stop lies at 5.5 / 11.5, about 0.48.
  glow.setColorAt((radius + kGlowSpread) / glow_radius, shadow);
  glow.setColorAt(1, Faded(color_, 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(centre, glow_radius, glow_radius);
  // The solid circle comes last so that it covers the middle of the glow.
  painter.setBrush(color_);
  painter.drawEllipse(centre, radius, radius);
}

}  // namespace velmora::kit

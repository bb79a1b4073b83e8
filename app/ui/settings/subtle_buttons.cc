/*
 * Draws a quiet icon button whose colour follows the pointer and whose glyph gives way to a ring
 * while an action runs. The ring pointer doubles as the running flag: setRunning creates or
 * deletes the ring, and painting draws nothing while it exists. Pointer events update the hover
 * flag and ask for a repaint; the colour is worked out afresh from that flag, the kind and the
 * pressed state.
 */
#include "app/ui/settings/subtle_buttons.h"

#include <QPainter>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {
namespace {

constexpr int kGlyph = 20;
constexpr int kRing = 16;
constexpr int kPadding = 6;

QColor Faint(QColor c) {
  c.setAlphaF(0.45);
  return c;
}

}  // namespace

SubtleIconButton::SubtleIconButton(SubtleKind kind, const QString& tooltip, QWidget* parent)
    : QAbstractButton(parent), kind_(kind) {
  setToolTip(tooltip);
  setCursor(Qt::PointingHandCursor);
}

QColor SubtleIconButton::glyphColor() const {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  if (kind_ == SubtleKind::kDelete) {
    if (isDown()) return QColor::fromRgba(roles.error);
    return hovered_ ? MutedColor() : Faint(MutedColor());
  }
  return hovered_ ? QColor::fromRgba(roles.primary) : Faint(MutedColor());
}

void SubtleIconButton::setRunning(bool running) {
  // Without this a second setRunning(true) would put another ring over the first and lose the
  // pointer to it.
  if (running == this->running()) return;
  setEnabled(!running);
  if (running) {
    ring_ = new kit::ProgressRing(kRing, 2, glyphColor(), this);
    const QSize box = sizeHint();
    // The box is 20 + 2 * 6 = 32 pixels wide, so the 16-pixel ring starts at 8, 8.
    ring_->move((box.width() - kRing) / 2, (box.height() - kRing) / 2);
    ring_->show();
  } else {
    delete ring_;
    ring_ = nullptr;
  }
  update();
}

QSize SubtleIconButton::sizeHint() const { return {kGlyph + 2 * kPadding, kGlyph + 2 * kPadding}; }

void SubtleIconButton::paintEvent(QPaintEvent*) {
  if (running()) return;
  QPainter p(this);
  p.setFont(kit::IconFont(kGlyph));
  p.setPen(glyphColor());
  p.drawText(rect(), Qt::AlignCenter,
             kit::IconText(kind_ == SubtleKind::kDelete ? kit::Icon::kDelete : kit::Icon::kRefresh));
}

void SubtleIconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

// Leaving ends a press too, so that the trash is not left red (Qt keeps a
// button down until the release).
void SubtleIconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  setDown(false);
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace velmora::settings

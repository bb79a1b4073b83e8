#include "app/ui/terminal/terminal_tab_chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include "app/ui/kit/icons.h"
#include "app/ui/terminal/terminal_tab.h"

namespace velmora::terminal {
namespace {

constexpr QRgb kActiveText = 0xffe6edf3;
constexpr QRgb kInactiveText = 0xff8b949e;
constexpr QRgb kActiveBackground = 0xff22272e;

}  // namespace

TerminalTabChip::TerminalTabChip(const TerminalTab& tab, bool active, const QString& endTooltip, QWidget* parent)
    : QFrame(parent), active_(active) {
  setObjectName("terminal-tab-" + tab.title);
  setFixedSize(kChipWidth, kChipHeight);
  setToolTip(tab.tooltip());
  setCursor(Qt::PointingHandCursor);
  const QColor text(active ? kActiveText : kInactiveText);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 4, 2);
  row->setSpacing(6);
  auto* icon = new QLabel;
  icon->setPixmap(kit::IconPixmap(kit::Icon::kTerminal, text, 14));
  row->addWidget(icon);
  label_ = new QLabel;
  label_->setObjectName("terminal-tab-label");
  // The bar is dark in either app theme: its own colours, not the theme's.
  label_->setStyleSheet(QString("color: %1; background: transparent;").arg(text.name()));
  label_->setMinimumWidth(0);
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Elided to what is left beside the icon and the end button.
  label_->setText(label_->fontMetrics().elidedText(tab.displayTitle(), Qt::ElideRight, kChipWidth - 64));
  row->addWidget(label_, 1);
  end_ = new QToolButton;
  end_->setObjectName("terminal-close-" + tab.title);
  end_->setToolTip(endTooltip);
  end_->setAutoRaise(true);
  end_->setIcon(QIcon(kit::IconPixmap(kit::Icon::kClose, text, 14)));
  end_->setFixedSize(22, 22);
  row->addWidget(end_);
  connect(end_, &QToolButton::clicked, this, [this] {
    if (onEnd) onEnd();
  });
}

void TerminalTabChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) onTap();
}

void TerminalTabChip::paintEvent(QPaintEvent*) {
  if (!active_) return;
  QPainter p(this);
  p.fillRect(rect(), QColor(kActiveBackground));
  p.fillRect(QRect(0, height() - 2, width(), 2), QColor(kChipActiveBorder));
}

}  // namespace velmora::terminal

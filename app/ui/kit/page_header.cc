// File: app/ui/kit/page_header.cc
#include "app/ui/kit/page_header.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::kit {
namespace {

constexpr QMargins kNarrowPadding(16, 20, 12, 12);
constexpr QMargins kWidePadding(24, 24, 24, 16);

}  // namespace

PageHeader::PageHeader(PageHeaderSpec spec, QWidget* parent) : QWidget(parent), padding_(spec.padding) {
  const TextTheme text = AppTextTheme();
  row_ = new QHBoxLayout(this);
  row_->setSpacing(0);
  if (spec.leading) {
    row_->addWidget(spec.leading);
    row_->addSpacing(12);
  }
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  title_ = NewTextLabel(spec.title, *text.titleLarge, kOnSurface);
  column->addWidget(title_);
  if (spec.subtitle) {
    QLabel* subtitle = NewTextLabel(*spec.subtitle, *text.bodySmall, kOnSurfaceVariant);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);
  }
  row_->addLayout(column, 1);
  for (QWidget* action : spec.actions) {
    row_->addSpacing(8);
    row_->addWidget(action);
  }
  Restyle();
}

void PageHeader::Restyle() {
  wide_ = IsWideWindow(window()->width());
  row_->setContentsMargins(padding_.value_or(wide_ ? kWidePadding : kNarrowPadding));
  QFont font = title_->font();
  font.setPixelSize(wide_ ? 24 : 22);
  title_->setFont(font);
}

bool PageHeader::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
    // Follow the window this header is in now.
    if (watched_window_ != window()) {
      if (watched_window_) watched_window_->removeEventFilter(this);
      watched_window_ = window();
      if (watched_window_ != this) watched_window_->installEventFilter(this);
    }
    Restyle();
  }
  return QWidget::event(event);
}

bool PageHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_window_ && event->type() == QEvent::Resize) Restyle();
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::kit

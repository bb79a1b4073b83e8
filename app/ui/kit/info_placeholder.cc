// File: app/ui/kit/info_placeholder.cc
#include "app/ui/kit/info_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::kit {

// Builds the whole widget in its constructor: a column of icon, title and optional message, kept
// in the vertical middle by equal stretches above and below it.
InfoPlaceholder::InfoPlaceholder(Icon icon, QString title, std::optional<QString> message, QWidget* parent)
    : QWidget(parent) {
  const TextTheme text = AppTextTheme();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(32, 32, 32, 32);
  outer->addStretch(1);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  // The icon label has a fixed size, so the layout centres the item itself; the texts below get
  // the column's width, to wrap in it and centre their own lines.
  column->addWidget(NewIconLabel(icon, 48, kDisabledColor), 0, Qt::AlignHCenter);
  column->addSpacing(12);
  QLabel* title_label = NewTextLabel(title, *text.bodyLarge, kOnSurface);
  title_label->setAlignment(Qt::AlignHCenter);
  title_label->setWordWrap(true);
  column->addWidget(title_label);
  // Tests presence, not content: an empty string still adds the gap and a label.
  if (message) {
    column->addSpacing(8);
    QLabel* message_label = NewTextLabel(*message, *text.bodySmall, kOnSurfaceVariant);
    message_label->setAlignment(Qt::AlignHCenter);
    message_label->setWordWrap(true);
    column->addWidget(message_label);
  }
  outer->addLayout(column);
  outer->addStretch(1);
}

}  // namespace velmora::kit

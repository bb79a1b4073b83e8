// File: app/ui/kit/tiles.cc
#include "app/ui/kit/tiles.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/file_actions.h"

namespace velmora::kit {
namespace {

// Left, top, right, bottom, in pixels. Only CopyableTile uses these; KeyValueTile sets slightly
// lower margins of its own.
constexpr QMargins kRowPadding(16, 10, 16, 10);

}  // namespace

CopyableTile::CopyableTile(QString label, QString value, bool monospace, QWidget* parent)
    : QFrame(parent), label_(std::move(label)), value_(std::move(value)) {
  // The texts are read from label_ and value_ from here on. The parameters were moved from in the
  // initialiser list and no longer hold them reliably.
  const TextTheme text = AppTextTheme();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kRowPadding);
  row->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont label_font = *text.bodySmall;
  label_font.setWeight(QFont::Medium);
  column->addWidget(NewTextLabel(label_, label_font, kOnSurfaceVariant));
  // An empty value gets the kNoValue dash and nothing that offers copying: no icon, no hand
  // cursor, no focus by Tab or click. copy_icon_ then stays null, which the row below and callers
  // of copyIcon() must allow for.
  if (value_.isEmpty()) {
    value_label_ = NewTextLabel(QString(QChar(kNoValue)), *text.bodyMedium, kOnSurfaceVariant);
  } else {
    value_label_ = NewTextLabel(value_, monospace ? Monospaced(*text.bodyMedium) : *text.bodyMedium, kOnSurface);
    value_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value_label_->setWordWrap(true);
    value_label_->installEventFilter(this);  // a click that selects nothing still copies
    copy_icon_ = NewIconLabel(Icon::kContentCopy, 16, kOnSurfaceVariant);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  column->addWidget(value_label_);
  row->addLayout(column, 1);
  if (copy_icon_) row->addWidget(copy_icon_);
}

void CopyableTile::Copy() {
  // A tile without a value still receives mouse releases, so this check keeps a click from
  // emptying the clipboard and announcing a copy.
  if (value_.isEmpty()) return;
  util::copyToClipboard(value_);
  showCopiedSnackBar(this, label_);
}

void CopyableTile::mouseReleaseEvent(QMouseEvent* event) {
  // Copies on release and only inside the tile, so dragging off before letting go cancels the
  // click. A release over the selectable value is handled by eventFilter() instead.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Copy();
  QFrame::mouseReleaseEvent(event);
}

void CopyableTile::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    Copy();
    // Returning without the base call leaves the event accepted, so no parent acts on the same
    // key.
    return;
  }
  QFrame::keyPressEvent(event);
}

bool CopyableTile::eventFilter(QObject* watched, QEvent* event) {
  // The selectable label takes mouse events for itself, so its releases are caught here. Text the
  // user has just dragged over is already selected and is left alone; a plain click leaves no
  // selection and copies the whole value.
  if (watched == value_label_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !value_label_->hasSelectedText()) {
    Copy();
  }
  // The event is passed on, not swallowed, so the label can finish its own selection handling.
  return QFrame::eventFilter(watched, event);
}

KeyValueTile::KeyValueTile(KeyValueTileSpec spec, QWidget* parent) : QFrame(parent) {
  const TextTheme text = AppTextTheme();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(16);
  row->addWidget(NewIconLabel(spec.icon, 20, kOnSurfaceVariant));
  QFont title_font = *text.bodyMedium;
  title_font.setWeight(QFont::Medium);
  QLabel* label = NewTextLabel(spec.label, title_font, kOnSurface);
  const QFont value_font = spec.monospace ? Monospaced(*text.bodyMedium) : *text.bodyMedium;
  QLabel* value = NewTextLabel(spec.value, value_font, kOnSurfaceVariant);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Under the label the value may wrap, as the column takes all spare width. Beside it the label
  // has the stretch and pushes the value to the row's end.
  if (spec.valueBelow) {
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(label);
    value->setWordWrap(true);
    column->addWidget(value);
    row->addLayout(column, 1);
  } else {
    row->addWidget(label, 1);
    row->addWidget(value);
  }
}

RowDivider::RowDivider(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  auto* line = new QFrame;
  line->setProperty(kRoleProperty, "divider");
  line->setFixedHeight(1);
  row->addWidget(line);
  // Pinned to the line's height, so a layout cannot stretch the divider and open a gap between
  // rows.
  setFixedHeight(1);
}

}  // namespace velmora::kit

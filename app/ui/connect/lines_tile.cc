#include "app/ui/connect/lines_tile.h"

#include <QStringList>

#include "app/ui/kit/app_style.h"

namespace velmora::connect {

LinesTile::LinesTile(kit::Icon icon, const QString& name, int minimumHeight, QWidget* parent) : QPushButton(parent) {
  setObjectName(name);
  setProperty(kit::kKindProperty, "outlined");
  setIcon(kit::MakeIcon(icon, QColor(kit::CurrentRoles().primary), 20));
  setMinimumHeight(minimumHeight);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void LinesTile::setLines(const QString& text) {
  full_ = text;
  Fit();
}

void LinesTile::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  Fit();
}

void LinesTile::Fit() {
  const QStringList lines = full_.split('\n');
  // The style decides the room beside the icon: narrow the lines until the
  // button's own measure fits its width.
  for (int room = width(); room > 0; room -= 4) {
    QStringList shown;
    for (const QString& line : lines) shown << fontMetrics().elidedText(line, Qt::ElideRight, room);
    setText(shown.join('\n'));
    if (sizeHint().width() <= width()) break;
  }
  setToolTip(text() == full_ ? QString() : full_);
}

}  // namespace velmora::connect

#include "app/ui/desk/desk_window_ops.h"

#include <QWidget>
#include <QWindow>

namespace velmora::desk {

bool QtWindowOps::isFullScreen() const { return window_.isFullScreen(); }

bool QtWindowOps::isMaximized() const { return window_.isMaximized(); }

bool QtWindowOps::setFullScreen(bool on) {
  if (on) {
    window_.showFullScreen();
  } else {
    window_.showNormal();
  }
  return true;
}

void QtWindowOps::minimize() { window_.showMinimized(); }

void QtWindowOps::toggleMaximized() {
  if (window_.isMaximized()) {
    window_.showNormal();
  } else {
    window_.showMaximized();
  }
}

void QtWindowOps::startMove() {
  if (QWindow* w = window_.windowHandle()) w->startSystemMove();
}

void QtWindowOps::startResize(Qt::Edges edges) {
  if (QWindow* w = window_.windowHandle()) w->startSystemResize(edges);
}

QSize QtWindowOps::outerSize() const { return window_.frameGeometry().size(); }

QPoint QtWindowOps::position() const { return window_.pos(); }

void QtWindowOps::resize(QSize size) { window_.resize(size); }

void QtWindowOps::move(QPoint to) { window_.move(to); }

void QtWindowOps::close() {
  prevent_close_ = false;
  window_.close();
}

}  // namespace velmora::desk

#include "app/ui/desk/desk_window_ops.h"

#include <QWidget>
#include <QWindow>

namespace velmora::desk {

QWidget& QtWindowOps::window() const { return *content_.window(); }

bool QtWindowOps::isFullScreen() const { return window().isFullScreen(); }

bool QtWindowOps::isMaximized() const { return window().isMaximized(); }

bool QtWindowOps::setFullScreen(bool on) {
  if (on) {
    window().showFullScreen();
  } else {
    window().showNormal();
  }
  return true;
}

void QtWindowOps::minimize() { window().showMinimized(); }

void QtWindowOps::toggleMaximized() {
  if (window().isMaximized()) {
    window().showNormal();
  } else {
    window().showMaximized();
  }
}

void QtWindowOps::startMove() {
  if (QWindow* w = window().windowHandle()) w->startSystemMove();
}

void QtWindowOps::startResize(Qt::Edges edges) {
  if (QWindow* w = window().windowHandle()) w->startSystemResize(edges);
}

QSize QtWindowOps::outerSize() const { return window().frameGeometry().size(); }

QPoint QtWindowOps::position() const { return window().pos(); }

void QtWindowOps::resize(QSize size) { window().resize(size); }

void QtWindowOps::move(QPoint to) { window().move(to); }

void QtWindowOps::close() {
  prevent_close_ = false;
  window().close();
}

}  // namespace velmora::desk

// The frame around the video: the title bar in windowed mode, the toolbar
// that slides in from the top edge in full screen, the resize edges, the
// window's full-screen and maximise events, and the file drop target.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <string>
#include <utility>

#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"

namespace velmora::desk {

using namespace std::chrono_literals;

namespace {

constexpr auto kToolbarShowDelay = 260ms;
constexpr auto kToolbarHideDelay = 1200ms;
// Measured in pixels from the top of the video area: a pointer at y 2 is in the strip, one at y 4
// is not.
constexpr int kHotStripHeight = 4;
constexpr int kToolbarSlideMs = 180;

}  // namespace

// Needs titleBar_ to exist. The order of the edges here, four sides and then four corners, is the
// order of the rectangles in _layoutChrome, which pairs them by index.
void DeskStreamPage::_buildChrome() {
  for (Qt::Edges e : {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
                      Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
                      Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge}) {
    edges_.push_back(new ResizeEdge(deps_.window, e, this));
  }
  titleBar_->onHover = [this](bool inside) {
    // In windowed mode the bar is part of the layout and has nothing to slide, so hovering starts
    // no timers.
    if (!s_._fullScreen) return;
    if (inside) {
      _armToolbar();
    } else {
      _disarmToolbar();
    }
  };
}

// Brings the widgets in line with s_ and may run any number of times: the bar is moved between
// parents only when its present parent disagrees with the mode.
void DeskStreamPage::_refreshChrome() {
  titleBar_->setTitle(QString::fromStdString(peer_.peerName));
  titleBar_->setMaximized(s_._maximized);
  // The actions are replaced only when their key changes, so an unrelated refresh leaves the
  // present ones alone.
  if (std::string key = _titleBarKey(); key != titleBarKey_) {
    titleBarKey_ = std::move(key);
    titleBar_->setActions(_titleBarActions());
  }
  // Out of the layout and parented to the body, the bar floats over the video instead of taking
  // height from it. setParent hides a widget, hence the show() in both branches.
  if (s_._fullScreen && titleBar_->parentWidget() != body_) {
    layout()->removeWidget(titleBar_);
    titleBar_->setParent(body_);
    titleBar_->move(0, s_._toolbarVisible ? 0 : -kTitleBarHeight);
    titleBar_->show();
  } else if (!s_._fullScreen && titleBar_->parentWidget() == body_) {
    titleBar_->setParent(this);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, titleBar_);
    titleBar_->move(0, 0);
    titleBar_->show();
  }
  // Hidden off screen, the bar takes no pointer input.
  titleBar_->setAttribute(Qt::WA_TransparentForMouseEvents, s_._fullScreen && !s_._toolbarVisible);
  const bool framed = !s_._fullScreen && !s_._maximized;
  for (QWidget* e : edges_) e->setVisible(framed);
  if (viewOnlyBadge_ != nullptr) viewOnlyBadge_->setVisible(s_._viewOnly && s_._fullScreen);
  _layoutChrome();
}

void DeskStreamPage::_layoutChrome() {
  if (s_._fullScreen) {
    titleBar_->resize(body_->width(), kTitleBarHeight);
    titleBar_->raise();
  }
  const int w = width(), h = height(), k = kResizeEdge;
  // Sides are shortened by k at both ends to leave room for the k by k corners, so no two grips
  // overlap.
  const QRect rects[] = {{0, k, k, h - 2 * k}, {w - k, k, k, h - 2 * k}, {k, 0, w - 2 * k, k},
                         {k, h - k, w - 2 * k, k}, {0, 0, k, k}, {w - k, 0, k, k},
                         {0, h - k, k, k}, {w - k, h - k, k, k}};
  for (size_t i = 0; i < edges_.size(); ++i) {
    edges_[i]->setGeometry(rects[i]);
    edges_[i]->raise();
  }
}

void DeskStreamPage::_notePointerAt(QPointF areaPosition) {
  if (!s_._fullScreen) return;
  const bool inStrip = areaPosition.y() < kHotStripHeight;
  // Acts on crossing the strip's border, not on each move. Arming restarts the delay, so a pointer
  // moving steadily inside the strip would otherwise keep putting the toolbar off.
  if (inStrip == inHotStrip_) return;
  inHotStrip_ = inStrip;
  if (inStrip) {
    _armToolbar();
  } else {
    _disarmToolbar();
  }
}

void DeskStreamPage::_cancelToolbarTimers() {
  _cancelTimer(s_._toolbarShowTimer);
  _cancelTimer(s_._toolbarHideTimer);
}

void DeskStreamPage::_showToolbar(bool visible) {
  if (s_._toolbarVisible == visible) return;
  // The flag flips at once, ahead of the slide, so timers and pointer handling follow the target
  // state and not the animation.
  s_._toolbarVisible = visible;
  if (s_._fullScreen && titleBar_->parentWidget() == body_) {
    // No start value is set, so a slide begins wherever the bar is now, and one reversed halfway
    // does not jump.
    auto* slide = new QPropertyAnimation(titleBar_, "pos", titleBar_);
    slide->setDuration(kToolbarSlideMs);
    slide->setEndValue(QPoint(0, visible ? 0 : -kTitleBarHeight));
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  }
  titleBar_->setAttribute(Qt::WA_TransparentForMouseEvents, s_._fullScreen && !visible);
}

// Also cancels a pending hide, which is all it does when the bar is already out.
void DeskStreamPage::_armToolbar() {
  _cancelToolbarTimers();
  if (!s_._toolbarVisible) s_._toolbarShowTimer = _after(kToolbarShowDelay, [this] {
      // The timer has fired, so its id is cleared before anything could try to cancel it.
      s_._toolbarShowTimer = 0;
      _showToolbar(true);
    });
}

void DeskStreamPage::_disarmToolbar() {
  _cancelToolbarTimers();
  // While a bar menu is open no hide is scheduled; closing the last menu calls this again and
  // starts the delay.
  if (s_._openBarMenus < 1) s_._toolbarHideTimer = _after(kToolbarHideDelay, [this] {
      s_._toolbarHideTimer = 0;
      _showToolbar(false);
    });
}

void DeskStreamPage::_onBarMenuOpened() {
  s_._openBarMenus++;
  _armToolbar();
}

void DeskStreamPage::_onBarMenuClosed() {
  // Entering full screen zeroes the count even if a menu is open, and that menu's close still
  // arrives. Without the floor the count would go to -1, the next opening would bring it to 0, and
  // the bar could hide under an open menu.
  if (s_._openBarMenus > 0) s_._openBarMenus--;
  _disarmToolbar();
}

void DeskStreamPage::_toggleFullScreen() {
  // The layout switches first, so the window never shows the old one at
  // its new size.
  s_._fullScreen = !s_._fullScreen;
  _rebuild();
  // A refused request puts the flag back and rebuilds the former layout.
  if (!deps_.window.setFullScreen(s_._fullScreen)) {
    s_._fullScreen = !s_._fullScreen;
    _rebuild();
  }
}

// Assigns the flag instead of toggling it, so the result is the same whether or not
// _toggleFullScreen has already switched it.
void DeskStreamPage::onWindowEnterFullScreen() {
  _cancelToolbarTimers();
  s_._openBarMenus = 0;
  s_._toolbarVisible = false;
  s_._fullScreen = true;
  _rebuild();
}

void DeskStreamPage::onWindowLeaveFullScreen() {
  s_._fullScreen = false;
  _rebuild();
}

void DeskStreamPage::onWindowMaximize() {
  s_._maximized = true;
  _rebuild();
}

void DeskStreamPage::onWindowUnmaximize() {
  s_._maximized = false;
  _rebuild();
}

bool DeskStreamPage::acceptsFileDrops() const { return s_._session && s_._session->fileRecv; }

void DeskStreamPage::dragEnterEvent(QDragEnterEvent* event) {
  if (!acceptsFileDrops() || !event->mimeData()->hasUrls()) return event->ignore();
  if (!s_._dropHover) {
    s_._dropHover = true;
    _refreshTransfers();
  }
  event->acceptProposedAction();
}

void DeskStreamPage::dragLeaveEvent(QDragLeaveEvent*) {
  if (!s_._dropHover) return;
  s_._dropHover = false;
  _refreshTransfers();
}

void DeskStreamPage::dropEvent(QDropEvent* event) {
  // Qt sends no leave event after a drop, so the hover state has to end here too.
  s_._dropHover = false;
  _refreshTransfers();
  // Asked again because the session may have changed since the drag entered.
  if (!acceptsFileDrops()) return event->ignore();
  QStringList paths;
  // URLs that do not point at a local file are skipped, so a mixed drop sends just its local part.
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  if (!paths.isEmpty()) _sendLocalPaths(paths);
  event->acceptProposedAction();
}

}  // namespace velmora::desk

// File: app/ui/desk/desk_parts.h
//
// The widgets the viewer page is made of: the title bar of the frameless
// window, the video area that turns Qt's input events into the page's
// pointer, wheel, gesture and key calls, the cursor overlay with its two
// painters, the connecting spinner, the error panel and the resize edges;
// and the title bar's building blocks (`_barAction`, `_barPopup`,
// `_barMenuRow`, `_barMenuHeader`, `_shortcutHint`) that the viewer's menus
// are made from. GUI thread only.
#pragma once

#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/ui/desk/desk_stream_state.h"
#include "app/ui/desk/desk_window_ops.h"
#include "app/ui/kit/icons.h"

class QLabel;
class QMenu;
class QToolButton;
class QHBoxLayout;
class QTouchEvent;

namespace velmora::l10n {
class AppLocalizations;
}

namespace velmora::desk {

// The window's texts, English where none are installed.
const l10n::AppLocalizations& deskTexts(const QWidget* widget);

// The window's own title bar, 44 high: our close, minimise and maximise
// buttons in the 78 on the left, the peer's name over a drag-to-move area,
// then the session's actions.
class DeskTitleBar final : public QWidget {
 public:
  DeskTitleBar(WindowOps& window, QWidget* parent);

  void setTitle(const QString& title);
  void setMaximized(bool maximized);
  // Replaces the action buttons (the bar takes them).
  void setActions(const std::vector<QWidget*>& actions);
  int actionCount() const { return static_cast<int>(actions_.size()); }
  const std::vector<QWidget*>& actions() const { return actions_; }
  QLabel* titleLabel() const { return title_; }
  // Hover reports, for the full-screen toolbar.
  std::function<void(bool inside)> onHover;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  WindowOps& window_;
  QLabel* title_;
  QToolButton* maximize_;
  QHBoxLayout* actionsRow_;
  std::vector<QWidget*> actions_;
};

// What the video area and the cursor overlay need of the page beneath them:
// the page's state to draw from and the input to hand it.
class DeskSurface {
 public:
  virtual const DeskStreamState& state() const = 0;
  virtual void _onPointerDown(const DeskPointerEvent& e) = 0;
  virtual void _onPointerMove(const DeskPointerEvent& e) = 0;
  virtual void _onPointerUp(const DeskPointerEvent& e) = 0;
  virtual void _onPointerCancel(const DeskPointerEvent& e) = 0;
  virtual void _onPointerHover(const DeskPointerEvent& e) = 0;
  virtual void _handleEnter(const DeskPointerEvent& e) = 0;
  virtual void _handleExit(const DeskPointerEvent& e) = 0;
  virtual void _onPointerPanZoomStart(QPointF local, bool altHeld) = 0;
  virtual void _onPointerPanZoomUpdate(const DeskPanZoomUpdate& e) = 0;
  virtual void _onPointerPanZoomEnd() = 0;
  virtual void _onPointerSignal(const DeskScrollEvent& e) = 0;
  // True when the page took the key.
  virtual bool _onKeyEvent(const DeskKeyEvent& e) = 0;
  virtual void _onKeyboardFocusChange(bool focused) = 0;
  // Where the pointer is in the area, for the full-screen toolbar.
  virtual void _notePointerAt(QPointF areaPosition) = 0;
  // Lays the video out again after the area's size changed.
  virtual void _layoutVideo() = 0;
  // The host's cursor shape and the geometry it is drawn at; null or none
  // when unknown.
  virtual const QImage* _cursorImage() const = 0;
  virtual std::optional<CursorGeom> _cursorDrawGeometry() const = 0;

 protected:
  ~DeskSurface() = default;
};

// The area the video fills. Its input events reach the page in the area's
// untransformed coordinates (zoom and pan undone).
class DeskVideoArea final : public QWidget {
 public:
  DeskVideoArea(DeskSurface& page, QWidget* parent);

  // The area point a widget-local point of the zoomed layer stands for.
  QPointF untransform(QPointF areaPoint) const;

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onKey(QKeyEvent* event);
  bool onTouch(QTouchEvent* event);
  DeskSurface& page_;
  bool trackpadGesture_ = false;
  QPointF trackpadPan_;     // the running trackpad gesture's motion so far
  double pinchScale_ = 1.0;  // the running pinch's scale
};

// The host's cursor over the video, drawn where the local pointer is; it
// never takes the pointer.
class CursorOverlay final : public QWidget {
 public:
  CursorOverlay(const DeskSurface& page, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const DeskSurface& page_;
};

// The white arrow drawn when the host's shape is unknown or hidden, in a
// 20 × 24 design space scaled to box.
void paintFallbackArrow(QPainter& p, const QRectF& box);

// A white ring that turns while shown.
class Spinner final : public QWidget {
 public:
  explicit Spinner(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int angle_ = 0;
  int timer_ = 0;
};

// What replaces the video when the viewer gave up: the reason and the ways on.
class ErrorPanel final : public QWidget {
 public:
  ErrorPanel(std::function<void()> reconnect, std::function<void()> systemClient, QWidget* parent);
  void show(const QString& peerName, const QString& message);
  QLabel* message() const { return message_; }

 private:
  QLabel* title_;
  QLabel* message_;
  QLabel* hint_;
  QWidget* reconnect_;
  QWidget* systemClient_;
};

// A 6-wide strip along the page's edges that resizes the window.
class ResizeEdge final : public QWidget {
 public:
  ResizeEdge(WindowOps& window, Qt::Edges edges, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  WindowOps& window_;
  const Qt::Edges edges_;
};

// "color: rgba(…);" for a label over the video. A style sheet, not the
// palette: the application's style sheet would win over a palette.
QString textColorStyle(QRgb color);

// Building blocks of the title bar's actions and menus.
QToolButton* _barAction(kit::Icon icon, std::function<void()> action, const QString& tooltip, bool active = false);
// A menu button: the menu opens under the button, against the window's
// right side; onOpened and onClosed keep the full-screen toolbar up.
QToolButton* _barPopup(QWidget* face, std::function<void(QMenu&)> itemBuilder, const QString& tooltip,
                       std::function<void()> onOpened, std::function<void()> onClosed);
QWidget* _barMenuRow(kit::Icon icon, const QString& text, bool checked = false, QWidget* trailing = nullptr);
QWidget* _barMenuHeader(const QString& text);
QWidget* _shortcutHint(const QString& text);

inline constexpr int kTitleBarHeight = 44;
inline constexpr int kResizeEdge = 6;

}  // namespace velmora::desk

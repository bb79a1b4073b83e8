// File: app/ui/desk/desk_window_ops.h
//
// `WindowOps`: what the desk viewer asks of its frameless top-level window:
// full screen, maximise and minimise, moving and resizing from its own
// title bar and edges, its size and place, and closing. The page talks to
// the window only through it, so tests drive a fake; `QtWindowOps` is the
// real one over the top-level window of a widget. GUI thread only.
#pragma once

#include <QPoint>
#include <QSize>
#include <Qt>

class QWidget;

namespace velmora::desk {

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual bool isFullScreen() const = 0;
  virtual bool isMaximized() const = 0;
  // false when the window manager refused.
  virtual bool setFullScreen(bool on) = 0;
  virtual void minimize() = 0;
  virtual void toggleMaximized() = 0;
  // A press in the title area or on an edge hands the drag to the system.
  virtual void startMove() = 0;
  virtual void startResize(Qt::Edges edges) = 0;

  virtual QSize outerSize() const = 0;
  virtual QPoint position() const = 0;
  virtual void resize(QSize size) = 0;
  virtual void move(QPoint to) = 0;

  // While on, the window's close button asks the page first.
  virtual void setPreventClose(bool on) = 0;
  virtual void close() = 0;
};

class QtWindowOps final : public WindowOps {
 public:
  // Acts on content's top-level window, whichever that is at the time.
  explicit QtWindowOps(QWidget& content) : content_(content) {}

  bool isFullScreen() const override;
  bool isMaximized() const override;
  bool setFullScreen(bool on) override;
  void minimize() override;
  void toggleMaximized() override;
  void startMove() override;
  void startResize(Qt::Edges edges) override;
  QSize outerSize() const override;
  QPoint position() const override;
  void resize(QSize size) override;
  void move(QPoint to) override;
  void setPreventClose(bool on) override { prevent_close_ = on; }
  void close() override;

  bool preventClose() const { return prevent_close_; }

 private:
  QWidget& window() const;
  QWidget& content_;
  bool prevent_close_ = false;
};

}  // namespace velmora::desk

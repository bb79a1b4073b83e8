// File: app/ui/kit/overlay_layer.h
//
// `OverlayLayer`: what floats above a window's content (notices, bottom
// sheets and their scrim). Items are children of the window, kept on top
// and placed again whenever the window is resized. One layer per window,
// made on first use.
#pragma once

#include <QObject>
#include <QPointer>
#include <vector>

class QWidget;

namespace velmora::kit {

enum class OverlayPlacement {
  kFill,          // the whole window (a scrim)
  kBottomCenter,  // floating above the bottom edge at its width hint, narrowed to fit
  kBottom,        // across the whole width at the bottom edge, at its height hint
};

class OverlayLayer final : public QObject {
  Q_OBJECT

 public:
  // The layer of the window that holds `context`.
  static OverlayLayer* Of(QWidget* context);

  // Shows `item` above the content and everything added before it; the
  // window takes ownership. An item leaves the layer when it is destroyed.
  void Add(QWidget* item, OverlayPlacement placement);

  // Places the items again (after one changed its size hint).
  void Relayout();

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit OverlayLayer(QWidget* window);

  struct Item {
    QPointer<QWidget> widget;
    OverlayPlacement placement;
  };
  QWidget* window_;
  std::vector<Item> items_;
};

}  // namespace velmora::kit

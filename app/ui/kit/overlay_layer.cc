// File: app/ui/kit/overlay_layer.cc
#include "app/ui/kit/overlay_layer.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>


namespace velmora::kit {
namespace {

// Floating items keep this far from the window's edges.
constexpr int kFloatingMargin = 16;

}  // namespace

OverlayLayer* OverlayLayer::Of(QWidget* context) {
  QWidget* window = context->window();
  for (QObject* child : window->children()) {
    if (auto* layer = qobject_cast<OverlayLayer*>(child)) return layer;
  }
  return new OverlayLayer(window);
}

OverlayLayer::OverlayLayer(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

void OverlayLayer::Add(QWidget* item, OverlayPlacement placement) {
  item->setParent(window_);
  items_.push_back({item, placement});
  Relayout();
  item->show();
  item->raise();
}

void OverlayLayer::Relayout() {
  std::erase_if(items_, [](const Item& item) { return item.widget.isNull(); });
  const QRect area = window_->rect();
  for (const Item& item : items_) {
    QWidget* w = item.widget;
    switch (item.placement) {
      case OverlayPlacement::kFill:
        w->setGeometry(area);
        break;
      case OverlayPlacement::kBottomCenter: {
        const int wanted = w->maximumWidth() < QWIDGETSIZE_MAX ? w->maximumWidth() : w->sizeHint().width();
        const int width = std::max(0, std::min(wanted, area.width() - 2 * kFloatingMargin));
        const int height = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
        w->setGeometry((area.width() - width) / 2, area.height() - kFloatingMargin - height, width, height);
        break;
      }
      case OverlayPlacement::kBottom: {
        const int height = std::min(w->hasHeightForWidth() ? w->heightForWidth(area.width()) : w->sizeHint().height(),
                                    area.height());
        w->setGeometry(0, area.height() - height, area.width(), height);
        break;
      }
    }
  }
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    Relayout();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::kit

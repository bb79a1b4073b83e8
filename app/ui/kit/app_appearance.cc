// File: app/ui/kit/app_appearance.cc
#include "app/ui/kit/app_appearance.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <vector>

#include "app/ui/kit/app_style.h"

namespace velmora::kit {

// Pictures of all windows are taken before the change runs, so each shows the old look. The
// overlays are used again afterwards, so the change must not destroy a window.
void CrossFadeWindows(const std::function<void()>& change, std::chrono::milliseconds duration) {
  std::vector<QLabel*> overlays;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip) continue;
    auto* overlay = new QLabel(window);
    overlay->setObjectName(kCrossFadeName);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    // If an earlier fade is still running, its overlay is a child of the window and is grabbed
    // too, so the new fade starts from what was on screen.
    overlay->setPixmap(window->grab());
    overlay->setGeometry(window->rect());
    overlay->show();
    overlay->raise();
    overlays.push_back(overlay);
  }
  change();
  for (QLabel* overlay : overlays) {
    auto* effect = new QGraphicsOpacityEffect(overlay);
    overlay->setGraphicsEffect(effect);
    // Effect and animation both belong to the overlay, so deleting it when the fade finishes frees
    // all three.
    auto* fade = new QPropertyAnimation(effect, "opacity", overlay);
    fade->setDuration(static_cast<int>(duration.count()));
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QObject::connect(fade, &QPropertyAnimation::finished, overlay, &QObject::deleteLater);
    fade->start();
  }
}

AppAppearance::AppAppearance(QApplication& app, state::ThemeController& controller, DesktopColorScheme& desktop)
    : app_(app),
      controller_(controller),
      desktop_(desktop),
      brightness_(ResolveBrightness(controller.mode(), desktop.preferred())) {
  ApplyAppTheme(app_, brightness_);
  listener_ = controller_.AddListener([this] { Follow(); });
  connect(&desktop_, &DesktopColorScheme::changed, this, &AppAppearance::Follow);
}

// The listener captures this and must be removed by hand; Qt drops the connection to desktop_
// itself.
AppAppearance::~AppAppearance() { controller_.RemoveListener(listener_); }

void AppAppearance::Follow() {
  const Brightness next = ResolveBrightness(controller_.mode(), desktop_.preferred());
  // A mode change that resolves to the same brightness causes no restyling and no fade.
  if (next == brightness_) return;
  // Stored before the fade, because the callback reads brightness_.
  brightness_ = next;
  CrossFadeWindows([this] { ApplyAppTheme(app_, brightness_); });
}

}  // namespace velmora::kit

// File: app/ui/kit/app_appearance.h
//
// Keeps the application's look in step with the user's theme mode and, for
// the mode "system", with the desktop's preference. A change of brightness
// cross-fades every shown window from its old look to the new one.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

#include "app/state/theme_controller.h"
#include "app/ui/kit/desktop_color_scheme.h"
#include "app/ui/kit/theme_roles.h"

class QApplication;

namespace velmora::kit {

inline constexpr std::chrono::milliseconds kThemeFadeDuration{200};
// The object name of the picture of the old look laid over a window while it fades.
inline constexpr const char* kCrossFadeName = "kitThemeCrossFade";

// Runs `change` under a picture of each shown top-level window as it was,
// which then fades out over `duration`.
void CrossFadeWindows(const std::function<void()>& change, std::chrono::milliseconds duration = kThemeFadeDuration);

class AppAppearance final : public QObject {
  Q_OBJECT

 public:
  // Applies the look at once (no fade), then follows both sources. Both
  // must outlive this object.
  AppAppearance(QApplication& app, state::ThemeController& controller, DesktopColorScheme& desktop);
  ~AppAppearance() override;

  Brightness brightness() const { return brightness_; }

 private:
  void Follow();

  QApplication& app_;
  state::ThemeController& controller_;
  DesktopColorScheme& desktop_;
  util::ChangeNotifier::ListenerId listener_;
  Brightness brightness_;
};

}  // namespace velmora::kit

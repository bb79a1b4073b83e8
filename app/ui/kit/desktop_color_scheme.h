// File: app/ui/kit/desktop_color_scheme.h
//
// The desktop's preferred brightness, from the settings portal's
// "org.freedesktop.appearance" "color-scheme" (Qt 6.4 has no API for it).
// Without a portal, or when it states no preference, there is none, and
// the theme mode "system" means light.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <optional>

#include "app/state/theme_controller.h"
#include "app/ui/kit/theme_roles.h"

namespace velmora::kit {

// The portal's value: 1 prefers dark, 2 prefers light, anything else none.
std::optional<Brightness> BrightnessFromColorScheme(uint32_t value);

// The brightness a window shows for the user's mode.
Brightness ResolveBrightness(state::ThemeMode mode, std::optional<Brightness> desktop);

class DesktopColorScheme final : public QObject {
  Q_OBJECT

 public:
  // Asks the portal on `bus` once, then follows its changes.
  explicit DesktopColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  std::optional<Brightness> preferred() const { return preferred_; }

 signals:
  void changed();

 private slots:
  void OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  std::optional<Brightness> preferred_;
};

}  // namespace velmora::kit

// File: app/ui/kit/desktop_color_scheme.cc
#include "app/ui/kit/desktop_color_scheme.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace velmora::kit {
namespace {

// Bus name, object path and interface address both the first read and the "SettingChanged"
// subscription, so the two stay on the same object.
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// A portal that does not answer by then is taken as absent; start-up waits no longer.
constexpr int kReadTimeoutMs = 500;

// The portal wraps the value in one variant more than its signature says.
std::optional<uint32_t> UnwrapUint(QVariant value) {
  // Peels off layers until none is left, so a value wrapped once, twice or not at all gives the
  // same number.
  while (value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint32_t number = value.toUInt(&ok);
  // A value that does not convert, such as a word, becomes none instead of the 0 that toUInt
  // returns on failure.
  if (!ok) return std::nullopt;
  return number;
}

}  // namespace

std::optional<Brightness> BrightnessFromColorScheme(uint32_t value) {
  if (value == 1) return Brightness::kDark;
  if (value == 2) return Brightness::kLight;
  return std::nullopt;
}

Brightness ResolveBrightness(state::ThemeMode mode, std::optional<Brightness> desktop) {
  switch (mode) {
    case state::ThemeMode::kLight:
      return Brightness::kLight;
    case state::ThemeMode::kDark:
      return Brightness::kDark;
    case state::ThemeMode::kSystem:
      break;
  }
  // Reached for kSystem only; the two explicit modes return above and ignore the desktop.
  return desktop.value_or(Brightness::kLight);
}

DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject* parent) : QObject(parent) {
  if (!bus.isConnected()) return;
  QDBusInterface settings(kPortalService, kPortalPath, kSettingsInterface, bus);
  settings.setTimeout(kReadTimeoutMs);
  const QDBusMessage reply = settings.call("Read", QString(kAppearance), QString(kColorScheme));
  // An error or a timeout leaves preferred_ empty, yet the subscription below still runs, so a
  // later signal can fill it.
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    if (auto value = UnwrapUint(reply.arguments().front())) preferred_ = BrightnessFromColorScheme(*value);
  }
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
              SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
}

void DesktopColorScheme::OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value) {
  if (name_space != kAppearance || key != kColorScheme) return;
  const auto number = UnwrapUint(value.variant());
  // An unreadable value counts as no preference, so it clears an earlier one.
  const std::optional<Brightness> preferred = number ? BrightnessFromColorScheme(*number) : std::nullopt;
  if (preferred == preferred_) return;
  // Stored before the signal, so that a slot calling preferred() sees the new value.
  preferred_ = preferred;
  emit changed();
}

}  // namespace velmora::kit

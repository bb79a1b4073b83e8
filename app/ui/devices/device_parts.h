// File: app/ui/devices/device_parts.h
//
// Small parts the devices pages share: the busy mark that stands in for a
// control whose action runs, the OS icon of a device, the colours of the
// status texts and the date forms of the detail pages.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <string>

#include "app/ui/kit/icons.h"
#include "app/util/timestamp.h"

class QLabel;

namespace velmora::devices {

// The status colours: online (also a direct path, a good ping), offline.
inline constexpr QRgb kOnlineGreen = 0xFF16A34A;
inline constexpr QRgb kOfflineGrey = 0xFF9CA3AF;

// Glyphs of the icon font that the kit names no constant for.
namespace glyph {
inline constexpr kit::Icon kSearch = static_cast<kit::Icon>(0xe8b6);
inline constexpr kit::Icon kPublic = static_cast<kit::Icon>(0xe80b);
inline constexpr kit::Icon kShare = static_cast<kit::Icon>(0xe80d);
inline constexpr kit::Icon kHistory = static_cast<kit::Icon>(0xe889);
inline constexpr kit::Icon kLabel = static_cast<kit::Icon>(0xe892);
inline constexpr kit::Icon kSpeed = static_cast<kit::Icon>(0xe9e4);
inline constexpr kit::Icon kPower = static_cast<kit::Icon>(0xe8ac);
inline constexpr kit::Icon kPhoneIphone = static_cast<kit::Icon>(0xe325);
inline constexpr kit::Icon kPhoneAndroid = static_cast<kit::Icon>(0xe324);
inline constexpr kit::Icon kTimerOff = static_cast<kit::Icon>(0xe426);
inline constexpr kit::Icon kLinkOff = static_cast<kit::Icon>(0xe16f);
inline constexpr kit::Icon kKey = static_cast<kit::Icon>(0xe0da);
inline constexpr kit::Icon kSchedule = static_cast<kit::Icon>(0xe8b5);
inline constexpr kit::Icon kErrorOutline = static_cast<kit::Icon>(0xe001);
inline constexpr kit::Icon kArrowDown = static_cast<kit::Icon>(0xe5db);
inline constexpr kit::Icon kArrowUp = static_cast<kit::Icon>(0xe5d8);
inline constexpr kit::Icon kEdit = static_cast<kit::Icon>(0xe3c9);
inline constexpr kit::Icon kExpandLess = static_cast<kit::Icon>(0xe5ce);
inline constexpr kit::Icon kExpandMore = static_cast<kit::Icon>(0xe5cf);
inline constexpr kit::Icon kChevronRight = static_cast<kit::Icon>(0xe5cc);
}  // namespace glyph

// A small arc in the primary colour: "this is running".
class BusyMark final : public QWidget {
  Q_OBJECT

 public:
  explicit BusyMark(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// By the lower-cased OS text: linux, macos/darwin, ios/iphone/ipados,
// android, windows, else a generic device.
kit::Icon osIcon(const std::string& os);

// "YYYY-MM-DD" of the time's local date.
QString formatDate(const util::Timestamp& t);

// A QColor from a theme role value.
inline QColor RoleColor(QRgb rgba) { return QColor::fromRgba(rgba); }

// A label with the glyph in `color` at `size` pixels.
QLabel* NewGlyph(kit::Icon icon, const QColor& color, int size, QWidget* parent = nullptr);

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// Takes a widget out of its page and deletes it once the event that led
// here (perhaps a click on one of its own buttons) is over.
void Retire(QWidget* widget);

}  // namespace velmora::devices

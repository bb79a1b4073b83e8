// File: app/ui/settings/setting_rows.h
//
// The rows the settings and features cards are made of: a switch row
// (icon, title, subtitle, switch), a tappable row, the error line under a
// card's controls, a column of rows with dividers between them, and the
// holder whose content a card replaces on each render.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/icons.h"
#include "app/ui/kit/switch.h"

class QVBoxLayout;

namespace velmora::settings {

// Status colours.
inline constexpr QRgb kGreen = 0xFF16A34A;
inline constexpr QRgb kAmber = 0xFFD97706;
inline constexpr QRgb kRed = 0xFFDC2626;
inline constexpr QRgb kGrey = 0xFF9CA3AF;

namespace glyph {
inline constexpr auto kFolderShared = static_cast<kit::Icon>(0xe2c9);
inline constexpr auto kLockOpen = static_cast<kit::Icon>(0xe898);
inline constexpr auto kPublic = static_cast<kit::Icon>(0xe80b);
inline constexpr auto kNumbers = static_cast<kit::Icon>(0xeac7);
inline constexpr auto kLanguage = static_cast<kit::Icon>(0xe894);
inline constexpr auto kPalette = static_cast<kit::Icon>(0xe40a);
inline constexpr auto kTranslate = static_cast<kit::Icon>(0xe8e2);
inline constexpr auto kLogout = static_cast<kit::Icon>(0xe9ba);
inline constexpr auto kUpdate = static_cast<kit::Icon>(0xe923);
inline constexpr auto kFeedback = static_cast<kit::Icon>(0xe87f);
inline constexpr auto kShield = static_cast<kit::Icon>(0xe9e0);
inline constexpr auto kVisibility = static_cast<kit::Icon>(0xe8f4);
inline constexpr auto kLinkOff = static_cast<kit::Icon>(0xe16f);
inline constexpr auto kAddCircle = static_cast<kit::Icon>(0xe147);
inline constexpr auto kEdit = static_cast<kit::Icon>(0xe3c9);
inline constexpr auto kRoute = static_cast<kit::Icon>(0xeacd);
inline constexpr auto kPowerSettings = static_cast<kit::Icon>(0xe8ac);
inline constexpr auto kAutoMode = static_cast<kit::Icon>(0xe1ab);
inline constexpr auto kLightMode = static_cast<kit::Icon>(0xe518);
inline constexpr auto kDarkMode = static_cast<kit::Icon>(0xe51c);
inline constexpr auto kRocket = static_cast<kit::Icon>(0xeba5);
}  // namespace glyph

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

struct SwitchRowSpec {
  kit::Icon icon;
  QColor iconColor;
  QString title;
  QString subtitle;  // empty: none
  bool value = false;
  bool enabled = true;
  QString name;  // the switch's object name
  std::function<void(bool)> onChanged;
};
QWidget* NewSwitchRow(const SwitchRowSpec& spec);

// A flat row: icon, title over an optional subtitle, an optional trailing
// glyph; a click runs onTap. Disabled rows draw in the disabled colour.
struct TapRowSpec {
  kit::Icon icon;
  QString title;
  QString subtitle;
  std::optional<kit::Icon> trailing;
  QString name;
  std::function<void()> onTap;
  bool enabled = true;
  std::optional<QColor> color;  // icon and title; none: the theme's
  std::optional<QColor> iconColor;  // the icon's alone, over color
};
QPushButton* NewTapRow(const TapRowSpec& spec);

// A row's leading icon, in the same box as the switch and tap rows' so
// that the titles of hand-made rows line up with theirs.
QLabel* NewRowIcon(kit::Icon icon, const QColor& color);
// The card's held error, in the error colour.
QLabel* NewErrorLine(const QString& text);
// rows one under the other, a RowDivider between two.
QWidget* NewRowColumn(const std::vector<QWidget*>& rows);
// The muted foreground colour of the theme.
QColor MutedColor();

// Holds one content widget; Replace retires the old one (deleted once the
// event that led here is over) and shows the new one.
class ContentHolder final : public QWidget {
 public:
  explicit ContentHolder(QWidget* parent = nullptr);
  void Replace(QWidget* content);
  QWidget* content() const { return content_; }

 private:
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora::settings

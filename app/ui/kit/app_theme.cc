// File: app/ui/kit/app_theme.cc
#include "app/ui/kit/app_theme.h"

#include <QColor>

namespace velmora::kit {
namespace {

// Turns the theme roles of one brightness into a QPalette. A base palette is derived from two
// colours, a table then overwrites the named roles, and a last pass fades the disabled text. The
// order matters, because each step replaces part of what the step before it set.
constexpr double kDisabledOpacity = 0.38;

// Replaces the alpha of `rgb` rather than scaling it: 0.38 gives an 8-bit alpha of 0x61 whatever
// the role's own alpha was.
QColor WithOpacity(QRgb rgb, double opacity) {
  QColor color = QColor::fromRgba(rgb);
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

}  // namespace

QPalette buildAppTheme(Brightness brightness) {
  const ThemeRoles& r = themeRoles(brightness);
  QPalette palette(QColor::fromRgba(r.surfaceContainerLow), QColor::fromRgba(r.surface));
  const struct {
    QPalette::ColorRole role;
    QRgb rgb;
  } roles[] = {
      {QPalette::Window, r.surface},
      {QPalette::WindowText, r.onSurface},
      {QPalette::Base, r.surfaceContainerLow},
      {QPalette::AlternateBase, r.surfaceContainer},
      {QPalette::Text, r.onSurface},
      {QPalette::PlaceholderText, r.onSurfaceVariant},
      {QPalette::Button, r.surfaceContainerLow},
      {QPalette::ButtonText, r.onSurface},
      {QPalette::BrightText, r.error},
      {QPalette::Highlight, r.primary},
      {QPalette::HighlightedText, r.onPrimary},
      {QPalette::Link, r.primary},
      {QPalette::LinkVisited, r.primary},
      {QPalette::ToolTipBase, r.inverseSurface},
      {QPalette::ToolTipText, r.onInverseSurface},
  };
  // setColor without a group writes Active, Inactive and Disabled alike, so the faded disabled
  // colours have to follow this loop or it would overwrite them.
  for (const auto& entry : roles) palette.setColor(entry.role, QColor::fromRgba(entry.rgb));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, WithOpacity(r.onSurface, kDisabledOpacity));
  }
  return palette;
}

}  // namespace velmora::kit

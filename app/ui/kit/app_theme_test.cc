// File: app/ui/kit/app_theme_test.cc
#include "app/ui/kit/app_theme.h"

#include <gtest/gtest.h>

#include <QColor>

namespace velmora::kit {
namespace {

// Pins the palette and part of the theme roles to literal colours in both brightnesses, and checks
// the derived bevel shades only by their order of lightness. The expected values are written out
// instead of being read from the roles, so a deliberate change of a role's colour needs the same
// change here. Hex turns both sides of a palette comparison into text, which makes a failure print
// the colours as hexadecimal digits, alpha first.
std::string Hex(const QColor& color) { return QString::number(color.rgba(), 16).toUpper().toStdString(); }

TEST(BuildAppThemeTest, PaletteRolesPerBrightness) {
  // One row holds a group and role with the colour for each brightness. The Inactive row shows
  // that a role set without naming a group reaches more than the active one.
  const struct {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    QRgb light;
    QRgb dark;
  } cases[] = {
      {QPalette::Active, QPalette::Window, 0xFFFAFAFB, 0xFF15181D},
      {QPalette::Inactive, QPalette::Window, 0xFFFAFAFB, 0xFF15181D},
      {QPalette::Active, QPalette::WindowText, 0xFF1B1F24, 0xFFE7E9EC},
      {QPalette::Active, QPalette::Base, 0xFFF0F1F4, 0xFF181B21},
      {QPalette::Active, QPalette::AlternateBase, 0xFFEBECEF, 0xFF1D2027},
      {QPalette::Active, QPalette::Text, 0xFF1B1F24, 0xFFE7E9EC},
      {QPalette::Active, QPalette::PlaceholderText, 0xFF5A6270, 0xFF9AA1AA},
      {QPalette::Active, QPalette::Button, 0xFFF0F1F4, 0xFF181B21},
      {QPalette::Active, QPalette::ButtonText, 0xFF1B1F24, 0xFFE7E9EC},
      {QPalette::Active, QPalette::BrightText, 0xFFBA1A1A, 0xFFFFB4AB},
      {QPalette::Active, QPalette::Highlight, 0xFF4361D3, 0xFF4361D3},
      {QPalette::Active, QPalette::HighlightedText, 0xFFFFFFFF, 0xFFFFFFFF},
      {QPalette::Active, QPalette::Link, 0xFF4361D3, 0xFF4361D3},
      {QPalette::Active, QPalette::ToolTipBase, 0xFF1B1F24, 0xFFE7E9EC},
      {QPalette::Active, QPalette::ToolTipText, 0xFFFAFAFB, 0xFF15181D},
      // On-surface at 38 % opacity (alpha 0x61).
      {QPalette::Disabled, QPalette::Text, 0x611B1F24, 0x61E7E9EC},
      {QPalette::Disabled, QPalette::WindowText, 0x611B1F24, 0x61E7E9EC},
      {QPalette::Disabled, QPalette::ButtonText, 0x611B1F24, 0x61E7E9EC},
  };
  const QPalette light = buildAppTheme(Brightness::kLight);
  const QPalette dark = buildAppTheme(Brightness::kDark);
  for (const auto& c : cases) {
    const QString name = QString("group %1 role %2").arg(c.group).arg(c.role);
    // Both sides are reduced to 8 bits per channel before they are compared, so the disabled
    // alpha, set as the fraction 0.38, matches the literal 0x61.
    EXPECT_EQ(Hex(light.color(c.group, c.role)), Hex(QColor::fromRgba(c.light))) << "light " << name.toStdString();
    EXPECT_EQ(Hex(dark.color(c.group, c.role)), Hex(QColor::fromRgba(c.dark))) << "dark " << name.toStdString();
  }
}

TEST(BuildAppThemeTest, DarkBevelsStayDarkAndLightOnesLight) {
  // The derived shades must follow the brightness, or frames drawn by the
  // style would glare in the dark theme.
  const QPalette light = buildAppTheme(Brightness::kLight);
  const QPalette dark = buildAppTheme(Brightness::kDark);
  // Mid is not in the table of buildAppTheme; Qt derives it from the button and window colours
  // given to the palette's constructor. Building the palette without those two colours would put
  // this order at risk.
  EXPECT_GT(light.color(QPalette::Mid).lightness(), dark.color(QPalette::Mid).lightness());
  // Within one theme the Light shade has to stay above the Dark one, or raised frames would look
  // sunken.
  EXPECT_GT(light.color(QPalette::Light).lightness(), light.color(QPalette::Dark).lightness());
  EXPECT_GT(dark.color(QPalette::Light).lightness(), dark.color(QPalette::Dark).lightness());
}

TEST(ThemeRolesTest, FrozenRolesTheThemeTableLeavesOpen) {
  const struct {
    const char* name;
    // A pointer to member lets one row read the same field from the light and the dark roles.
    QRgb ThemeRoles::*role;
    QRgb light;
    QRgb dark;
  } cases[] = {
      {"error", &ThemeRoles::error, 0xFFBA1A1A, 0xFFFFB4AB},
      {"onError", &ThemeRoles::onError, 0xFFFFFFFF, 0xFF690005},
      {"errorContainer", &ThemeRoles::errorContainer, 0xFFFFDAD6, 0xFF93000A},
      {"onErrorContainer", &ThemeRoles::onErrorContainer, 0xFF410002, 0xFFFFDAD6},
      {"inverseSurface", &ThemeRoles::inverseSurface, 0xFF1B1F24, 0xFFE7E9EC},
      {"onInverseSurface", &ThemeRoles::onInverseSurface, 0xFFFAFAFB, 0xFF15181D},
      {"onPrimary", &ThemeRoles::onPrimary, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(themeRoles(Brightness::kLight).*c.role, c.light) << c.name;
    EXPECT_EQ(themeRoles(Brightness::kDark).*c.role, c.dark) << c.name;
  }
}

}  // namespace
}  // namespace velmora::kit

// File: app/ui/kit/theme_roles.h
//
// The colour roles of the application's two themes. The primary colour, the
// surfaces, their text and the outlines are the brand's; the error roles are
// the usual tonal steps of a red; the inverse surface is the on-surface colour
// with the surface as its text, so notices stand out against the page in
// either brightness. Values are ARGB and fixed: screens and screenshots rely
// on them.
#pragma once

#include <QColor>

namespace velmora::kit {

enum class Brightness { kLight, kDark };

struct ThemeRoles {
  QRgb primary;
  QRgb onPrimary;
  QRgb surface;
  QRgb surfaceContainerLowest;
  QRgb surfaceContainerLow;
  QRgb surfaceContainer;
  QRgb surfaceContainerHigh;
  QRgb surfaceContainerHighest;
  QRgb onSurface;
  QRgb onSurfaceVariant;
  QRgb outline;
  QRgb outlineVariant;
  QRgb error;
  QRgb onError;
  QRgb errorContainer;
  QRgb onErrorContainer;
  QRgb inverseSurface;
  QRgb onInverseSurface;
};

inline constexpr ThemeRoles kLightThemeRoles = {
    .primary = 0xFF4361D3,
    .onPrimary = 0xFFFFFFFF,
    .surface = 0xFFFAFAFB,
    .surfaceContainerLowest = 0xFFF4F5F7,
    .surfaceContainerLow = 0xFFF0F1F4,
    .surfaceContainer = 0xFFEBECEF,
    .surfaceContainerHigh = 0xFFE4E6EA,
    .surfaceContainerHighest = 0xFFDCDFE4,
    .onSurface = 0xFF1B1F24,
    .onSurfaceVariant = 0xFF5A6270,
    .outline = 0xFFD5D8DE,
    .outlineVariant = 0xFFE7E9ED,
    .error = 0xFFBA1A1A,
    .onError = 0xFFFFFFFF,
    .errorContainer = 0xFFFFDAD6,
    .onErrorContainer = 0xFF410002,
    .inverseSurface = 0xFF1B1F24,
    .onInverseSurface = 0xFFFAFAFB,
};

// The primary colour is the same as in the light theme, so the text on it
// stays white.
inline constexpr ThemeRoles kDarkThemeRoles = {
    .primary = 0xFF4361D3,
    .onPrimary = 0xFFFFFFFF,
    .surface = 0xFF15181D,
    .surfaceContainerLowest = 0xFF101216,
    .surfaceContainerLow = 0xFF181B21,
    .surfaceContainer = 0xFF1D2027,
    .surfaceContainerHigh = 0xFF23262E,
    .surfaceContainerHighest = 0xFF2A2D36,
    .onSurface = 0xFFE7E9EC,
    .onSurfaceVariant = 0xFF9AA1AA,
    .outline = 0xFF3A3F48,
    .outlineVariant = 0xFF2A2E36,
    .error = 0xFFFFB4AB,
    .onError = 0xFF690005,
    .errorContainer = 0xFF93000A,
    .onErrorContainer = 0xFFFFDAD6,
    .inverseSurface = 0xFFE7E9EC,
    .onInverseSurface = 0xFF15181D,
};

constexpr const ThemeRoles& themeRoles(Brightness brightness) {
  return brightness == Brightness::kDark ? kDarkThemeRoles : kLightThemeRoles;
}

}  // namespace velmora::kit

// File: app/ui/kit/text_theme.h
//
// The application's fifteen text styles, as fonts over the application
// font. Every style states its weight explicitly, so that a font family
// without a variable axis never falls back to a synthetic or default weight.
#pragma once

#include <QFont>
#include <optional>

namespace velmora::kit {

struct TextTheme {
  std::optional<QFont> displayLarge, displayMedium, displaySmall;
  std::optional<QFont> headlineLarge, headlineMedium, headlineSmall;
  std::optional<QFont> titleLarge, titleMedium, titleSmall;
  std::optional<QFont> bodyLarge, bodyMedium, bodySmall;
  std::optional<QFont> labelLarge, labelMedium, labelSmall;
};

// None stays none; otherwise a copy whose weight is set explicitly: its own
// when it has one, else normal (400).
std::optional<QFont> ExplicitWeightStyle(const std::optional<QFont>& style);

// Every style of `theme` through ExplicitWeightStyle.
TextTheme ExplicitWeightTextTheme(const TextTheme& theme);

// The theme's styles over `base` (the application font): the usual type
// scale in pixels, title large bold with -0.2 letter spacing, title medium
// and label large semi-bold.
TextTheme AppTextTheme(const QFont& base);
// Over QApplication::font().
TextTheme AppTextTheme();

}  // namespace velmora::kit

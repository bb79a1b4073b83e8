// File: app/ui/kit/text_theme.cc
#include "app/ui/kit/text_theme.h"

#include <QApplication>

namespace velmora::kit {
namespace {

QFont Style(const QFont& base, int pixel_size, QFont::Weight weight) {
  QFont font = base;
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  return font;
}

// The styles a theme holds, for passing each through one function.
constexpr std::optional<QFont> TextTheme::*kStyles[] = {
    &TextTheme::displayLarge, &TextTheme::displayMedium, &TextTheme::displaySmall,
    &TextTheme::headlineLarge, &TextTheme::headlineMedium, &TextTheme::headlineSmall,
    &TextTheme::titleLarge, &TextTheme::titleMedium, &TextTheme::titleSmall,
    &TextTheme::bodyLarge, &TextTheme::bodyMedium, &TextTheme::bodySmall,
    &TextTheme::labelLarge, &TextTheme::labelMedium, &TextTheme::labelSmall,
};

}  // namespace

std::optional<QFont> ExplicitWeightStyle(const std::optional<QFont>& style) {
  if (!style) return std::nullopt;
  QFont font = *style;
  font.setWeight((style->resolveMask() & QFont::WeightResolved) ? style->weight() : QFont::Normal);
  return font;
}

TextTheme ExplicitWeightTextTheme(const TextTheme& theme) {
  TextTheme out;
  for (auto member : kStyles) out.*member = ExplicitWeightStyle(theme.*member);
  return out;
}

TextTheme AppTextTheme(const QFont& base) {
  TextTheme theme{
      .displayLarge = Style(base, 57, QFont::Normal),
      .displayMedium = Style(base, 45, QFont::Normal),
      .displaySmall = Style(base, 36, QFont::Normal),
      .headlineLarge = Style(base, 32, QFont::Normal),
      .headlineMedium = Style(base, 28, QFont::Normal),
      .headlineSmall = Style(base, 24, QFont::Normal),
      .titleLarge = Style(base, 22, QFont::Bold),
      .titleMedium = Style(base, 16, QFont::DemiBold),
      .titleSmall = Style(base, 14, QFont::Medium),
      .bodyLarge = Style(base, 16, QFont::Normal),
      .bodyMedium = Style(base, 14, QFont::Normal),
      .bodySmall = Style(base, 12, QFont::Normal),
      .labelLarge = Style(base, 14, QFont::DemiBold),
      .labelMedium = Style(base, 12, QFont::Medium),
      .labelSmall = Style(base, 11, QFont::Medium),
  };
  theme.titleLarge->setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
  return ExplicitWeightTextTheme(theme);
}

TextTheme AppTextTheme() { return AppTextTheme(QApplication::font()); }

}  // namespace velmora::kit

// File: app/ui/kit/app_style.h
//
// The application's look on Fusion: the palette of buildAppTheme, one style
// sheet for what a palette cannot say (corner radii, button kinds, cards,
// notices), and a proxy style that paints text fields itself, because a
// style sheet cannot draw the 1.4 px focus border.
//
// Widgets choose their look by dynamic properties the style sheet reads:
//   button->setProperty(kKindProperty, "filled");      // "outlined", "text", "danger", "chip", "chip-chosen"
//   frame->setProperty(kRoleProperty, "card");         // "divider", "notice-info", "notice-error", "sheet", "scrim"
//   label->setProperty(kColorProperty, "onSurfaceVariant");  // "primary", "disabled", "onErrorContainer", ...
#pragma once

#include <QString>

#include "app/ui/kit/theme_roles.h"

class QApplication;
class QColor;
class QPainter;
class QRectF;

namespace velmora::kit {

inline constexpr const char* kKindProperty = "kitKind";
inline constexpr const char* kRoleProperty = "kitRole";
inline constexpr const char* kColorProperty = "kitColor";

// The style sheet of one brightness.
QString AppStyleSheet(Brightness brightness);

// Puts Fusion (under the text-field painter and the focus ring), the
// palette, the style sheet and the application font (DejaVu Sans, then
// WenQuanYi Micro Hei for CJK text) on `app`; the style only once, and with
// it Enter and Return pressing the focused button.
void ApplyAppTheme(QApplication& app, Brightness brightness);

// The brightness last applied (light before any).
Brightness CurrentBrightness();
inline const ThemeRoles& CurrentRoles() { return themeRoles(CurrentBrightness()); }

// The contrast ratio of two colours (1 to 21), by their relative luminance.
double ContrastRatio(const QColor& a, const QColor& b);
// `ink`, darkened on a light `behind` or lightened on a dark one until the
// two reach a contrast of 3:1 (text of a state colour that stays legible).
QColor LegibleOn(QColor ink, const QColor& behind);

// The ring a control shows while it has the keyboard's focus, inside `box`.
void PaintFocusRing(QPainter& painter, const QRectF& box);

}  // namespace velmora::kit

// File: app/ui/kit/kit_labels.h
//
// Labels of the kit's controls: text in one of the text theme's fonts and an
// icon glyph, each in a colour role of the style sheet, so that both follow
// a change of theme without being rebuilt.
#pragma once

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "app/ui/kit/icons.h"

namespace velmora::kit {

// Roles of kColorProperty.
inline constexpr const char* kOnSurface = "onSurface";
inline constexpr const char* kOnSurfaceVariant = "onSurfaceVariant";
inline constexpr const char* kOnSurfaceVariantFaint = "onSurfaceVariantFaint";
inline constexpr const char* kPrimaryColor = "primary";
inline constexpr const char* kDisabledColor = "disabled";
inline constexpr const char* kOnInverseSurface = "onInverseSurface";
inline constexpr const char* kOnErrorContainer = "onErrorContainer";
inline constexpr const char* kErrorColor = "error";

QLabel* NewTextLabel(const QString& text, const QFont& font, const char* color_role, QWidget* parent = nullptr);
// A one-line text that ends in "…" when its room is short, and then shows
// itself whole in a tooltip; text() stays whole. It asks for no width of its
// own: the layout gives it the room there is.
QLabel* NewElidedLabel(const QString& text, const QFont& font, const char* color_role, QWidget* parent = nullptr);
// Whether `label` (one made above) shows its text cut.
bool IsElided(const QLabel& label);
QLabel* NewIconLabel(Icon icon, int pixel_size, const char* color_role, QWidget* parent = nullptr);

// A flat round button showing the glyph, in on-surface-variant unless
// `color_role` says otherwise.
QPushButton* NewIconButton(Icon icon, int pixel_size, const char* color_role = kOnSurfaceVariant,
                           QWidget* parent = nullptr);

// The font family "monospace" at the size and weight of `font`.
QFont Monospaced(QFont font);

}  // namespace velmora::kit

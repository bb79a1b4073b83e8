// File: app/ui/shell/shell_texts.h
#pragma once

#include <QWidget>

#include "app/l10n/app_localizations.h"

namespace velmora::shell {

// The texts of the widget's window; English for a widget not in a window
// with texts yet.
const l10n::AppLocalizations& TextsOf(const QWidget* widget);

}  // namespace velmora::shell

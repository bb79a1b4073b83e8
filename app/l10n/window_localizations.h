// File: app/l10n/window_localizations.h
//
// The texts of one window or of the tray: the chosen locale when there is
// one, else the system's preferred locales, resolved against the supported
// ones (English when none fits).
#pragma once

#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_support.h"

namespace velmora::l10n {

std::shared_ptr<const AppLocalizations> resolveLocalizations(const std::optional<AppLocale>& chosen);

}  // namespace velmora::l10n

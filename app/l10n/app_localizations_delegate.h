// File: app/l10n/app_localizations_delegate.h
//
// The lookup from a locale to its localisation class, and the delegate
// through which a window asks for its object.
#pragma once

#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/l10n/locale_support.h"
#include "base/result.h"

namespace velmora::l10n {

// A new object of the locale's class: zh with script Hant, pt with region
// BR, else by language alone (so zh-TW without a script is Simplified
// Chinese). Any other language is an error naming the locale.
halvern::Result<std::unique_ptr<AppLocalizations>> lookupAppLocalizations(const AppLocale& locale);

class AppLocalizationsDelegate {
 public:
  // By language alone: pt-PT and zh-SG are supported, it is not.
  bool isSupported(const AppLocale& locale) const;

  // The object of lookupAppLocalizations, complete at once, and the locale's
  // toolkit translator installed application-wide.
  halvern::Result<std::shared_ptr<const AppLocalizations>> load(const AppLocale& locale) const;

  bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
};

}  // namespace velmora::l10n

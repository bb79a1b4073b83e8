#include "app/l10n/window_localizations.h"

#include <vector>

#include "app/l10n/app_localizations_delegate.h"

namespace velmora::l10n {

std::shared_ptr<const AppLocalizations> resolveLocalizations(const std::optional<AppLocale>& chosen) {
  std::vector<AppLocale> candidates;
  if (chosen) candidates.push_back(*chosen);
  for (AppLocale& l : SystemPreferredLocales()) candidates.push_back(std::move(l));
  const AppLocale resolved = resolveSupportedLocale(candidates, supportedAppLocales());
  halvern::Result<std::unique_ptr<AppLocalizations>> texts = lookupAppLocalizations(resolved);
  if (texts.ok()) return std::shared_ptr<const AppLocalizations>(*std::move(texts));
  // Every supported locale has a table; English stands for a broken build.
  return std::shared_ptr<const AppLocalizations>(*lookupAppLocalizations(AppLocale{"en", {}, {}}));
}

}  // namespace velmora::l10n

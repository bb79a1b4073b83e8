#include "app/l10n/app_localizations_delegate.h"

#include <QStringList>

#include "app/l10n/app_localizations_classes.h"
#include "app/l10n/toolkit_labels.h"

namespace velmora::l10n {

halvern::Result<std::unique_ptr<AppLocalizations>> lookupAppLocalizations(const AppLocale& locale) {
  const QString& language = locale.language;
  if (language == u"zh" && locale.script == u"Hant") return std::make_unique<AppLocalizationsZhHant>();
  if (language == u"pt" && locale.region == u"BR") return std::make_unique<AppLocalizationsPtBr>();
  if (language == u"de") return std::make_unique<AppLocalizationsDe>();
  if (language == u"en") return std::make_unique<AppLocalizationsEn>();
  if (language == u"es") return std::make_unique<AppLocalizationsEs>();
  if (language == u"fr") return std::make_unique<AppLocalizationsFr>();
  if (language == u"ja") return std::make_unique<AppLocalizationsJa>();
  if (language == u"ko") return std::make_unique<AppLocalizationsKo>();
  if (language == u"pt") return std::make_unique<AppLocalizationsPt>();
  if (language == u"zh") return std::make_unique<AppLocalizationsZh>();
  return halvern::Error::New("AppLocalizations.delegate failed to load unsupported locale \"" +
                             LocaleCodes(locale).toStdString() +
                             "\". The localisation classes were generated without it, which is a fault of the "
                             "generation step: please report it with a small application that shows it and the "
                             "generator's table configuration.");
}

bool AppLocalizationsDelegate::isSupported(const AppLocale& locale) const {
  static const QStringList kLanguages = {"de", "en", "es", "fr", "ja", "ko", "pt", "zh"};
  return kLanguages.contains(locale.language);
}

halvern::Result<std::shared_ptr<const AppLocalizations>> AppLocalizationsDelegate::load(const AppLocale& locale) const {
  auto localizations = lookupAppLocalizations(locale);
  if (!localizations.ok()) return localizations.error();
  InstallToolkitTranslator((*localizations)->localeName());
  return std::shared_ptr<const AppLocalizations>(std::move(*localizations));
}

const AppLocalizationsDelegate& AppLocalizations::delegate() {
  static const AppLocalizationsDelegate kDelegate;
  return kDelegate;
}

}  // namespace velmora::l10n

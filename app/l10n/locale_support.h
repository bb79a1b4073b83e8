// File: app/l10n/locale_support.h
//
// Locales as the language setting and the system state them, and their
// resolution against the nine supported ones.
//
// AppLocale keeps exactly the parts a tag writes: QLocale derives a script
// and region where a tag has none, and the resolution depends on telling
// "zh-TW" (no script) from "zh-Hant-TW".
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace velmora::l10n {

struct AppLocale {
  QString language;               // lower case, current code ("iw" reads "he")
  std::optional<QString> script;  // title case ("Hant")
  std::optional<QString> region;  // upper case ("TW"), current code ("DD" reads "DE")

  bool operator==(const AppLocale&) const = default;
};

// Parses a BCP 47 tag ("zh-Hant-TW"; "_" also separates), keeping only the
// parts it writes; deprecated codes are replaced by their current ones.
// nullopt when the tag has no language.
std::optional<AppLocale> ParseLocaleTag(const QString& tag);

// The system's preferred locales in order, parsed from QLocale::uiLanguages().
std::vector<AppLocale> SystemPreferredLocales();

// The codes of a locale joined by underscores ("it_IT", "zh_Hant_TW").
QString LocaleCodes(const AppLocale& locale);

// The values of the language setting, in the order of the language picker.
const std::vector<QString>& supportedLocaleTags();

// The supported list every window gives: pt only with region BR.
const std::vector<AppLocale>& supportedAppLocales();

// The locale of a stored setting; nullopt for an absent tag or any text that
// is not one of supportedLocaleTags().
std::optional<AppLocale> localeFromTag(const std::optional<QString>& tag);

// The member of supportedLocaleTags() a locale is stored as, or nullopt.
std::optional<QString> canonicalLocaleTag(const AppLocale& locale);

// Same language, script and region; an absent part equals only an absent one.
bool SameLocale(const AppLocale& a, const AppLocale& b);

// The first preferred locale that maps to a supported tag, as that tag's
// locale; English when none does or `preferred` is absent.
AppLocale resolveSupportedLocale(const std::optional<std::vector<AppLocale>>& preferred,
                                 const std::vector<AppLocale>& supported);

}  // namespace velmora::l10n

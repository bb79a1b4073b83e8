#include "app/l10n/locale_support.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <map>

namespace velmora::l10n {
namespace {

// Codes that BCP 47 has replaced, read as their current ones.
const std::map<QString, QString>& DeprecatedLanguages() {
  static const std::map<QString, QString> kCodes = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
  };
  return kCodes;
}

const std::map<QString, QString>& DeprecatedRegions() {
  static const std::map<QString, QString> kCodes = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
  };
  return kCodes;
}

QString Current(const std::map<QString, QString>& table, const QString& code) {
  auto it = table.find(code);
  return it == table.end() ? code : it->second;
}

bool IsAlpha(const QString& s) {
  return std::all_of(s.begin(), s.end(), [](QChar c) { return c.isLetter() && c.unicode() < 0x80; });
}

bool IsDigits(const QString& s) {
  return std::all_of(s.begin(), s.end(), [](QChar c) { return c.isDigit() && c.unicode() < 0x80; });
}

}  // namespace

std::optional<AppLocale> ParseLocaleTag(const QString& tag) {
  const QStringList parts = QString(tag).replace(u'_', u'-').split(u'-');
  const QString language = parts.value(0).toLower();
  if (language.size() < 2 || language.size() > 3 || !IsAlpha(language)) return std::nullopt;
  AppLocale locale{Current(DeprecatedLanguages(), language), std::nullopt, std::nullopt};
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    if (!locale.script && !locale.region && part.size() == 4 && IsAlpha(part)) {
      locale.script = part.left(1).toUpper() + part.mid(1).toLower();
    } else if (!locale.region && ((part.size() == 2 && IsAlpha(part)) || (part.size() == 3 && IsDigits(part)))) {
      locale.region = Current(DeprecatedRegions(), part.toUpper());
    } else {
      break;  // variants and extensions say nothing the resolution reads
    }
  }
  return locale;
}

std::vector<AppLocale> SystemPreferredLocales() {
  std::vector<AppLocale> locales;
  for (const QString& tag : QLocale::system().uiLanguages()) {
    if (auto locale = ParseLocaleTag(tag)) locales.push_back(*locale);
  }
  return locales;
}

QString LocaleCodes(const AppLocale& locale) {
  QString codes = locale.language;
  for (const auto& part : {locale.script, locale.region}) {
    if (part) codes += u'_' + *part;
  }
  return codes;
}

const std::vector<QString>& supportedLocaleTags() {
  static const std::vector<QString> kTags = {"en", "zh", "zh-Hant", "ja", "ko", "es", "de", "fr", "pt-BR"};
  return kTags;
}

const std::vector<AppLocale>& supportedAppLocales() {
  static const std::vector<AppLocale> kLocales = {
      {"en", {}, {}}, {"de", {}, {}},   {"es", {}, {}}, {"fr", {}, {}},     {"ja", {}, {}},
      {"ko", {}, {}}, {"pt", {}, "BR"}, {"zh", {}, {}}, {"zh", "Hant", {}},
  };
  return kLocales;
}

std::optional<AppLocale> localeFromTag(const std::optional<QString>& tag) {
  if (!tag) return std::nullopt;
  if (*tag == u"zh-Hant") return AppLocale{"zh", "Hant", std::nullopt};
  if (*tag == u"pt-BR") return AppLocale{"pt", std::nullopt, "BR"};
  const auto& tags = supportedLocaleTags();
  if (std::find(tags.begin(), tags.end(), *tag) == tags.end()) return std::nullopt;
  return AppLocale{*tag, std::nullopt, std::nullopt};
}

std::optional<QString> canonicalLocaleTag(const AppLocale& locale) {
  if (locale.language == u"zh") {
    if (locale.script == u"Hant") return QStringLiteral("zh-Hant");
    if (locale.script == u"Hans") return QStringLiteral("zh");
    const bool traditional = locale.region == u"TW" || locale.region == u"HK" || locale.region == u"MO";
    return traditional ? QStringLiteral("zh-Hant") : QStringLiteral("zh");
  }
  if (locale.language == u"pt") return QStringLiteral("pt-BR");
  const auto& tags = supportedLocaleTags();
  if (std::find(tags.begin(), tags.end(), locale.language) == tags.end()) return std::nullopt;
  return locale.language;
}

bool SameLocale(const AppLocale& a, const AppLocale& b) { return a == b; }

AppLocale resolveSupportedLocale(const std::optional<std::vector<AppLocale>>& preferred,
                                 const std::vector<AppLocale>& supported) {
  std::vector<AppLocale> candidates;
  for (const QString& tag : supportedLocaleTags()) {
    const AppLocale locale = *localeFromTag(tag);
    auto same = [&](const AppLocale& s) { return SameLocale(s, locale); };
    if (std::any_of(supported.begin(), supported.end(), same)) candidates.push_back(locale);
  }
  for (const AppLocale& wanted : preferred.value_or(std::vector<AppLocale>{})) {
    const std::optional<QString> tag = canonicalLocaleTag(wanted);
    if (!tag) continue;
    const AppLocale locale = *localeFromTag(tag);
    auto same = [&](const AppLocale& c) { return SameLocale(c, locale); };
    if (std::any_of(candidates.begin(), candidates.end(), same)) return locale;
  }
  return AppLocale{"en", std::nullopt, std::nullopt};
}

}  // namespace velmora::l10n

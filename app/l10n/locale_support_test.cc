// Locale parsing and resolution, the lookup and the delegate.
#include "app/l10n/locale_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "app/l10n/app_localizations_classes.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/localization_scope.h"

namespace velmora::l10n {
namespace {

std::vector<AppLocale> Locales(const QStringList& tags) {
  std::vector<AppLocale> locales;
  for (const QString& tag : tags) locales.push_back(*ParseLocaleTag(tag));
  return locales;
}

std::string Tag(const AppLocale& l) { return LocaleCodes(l).toStdString(); }

TEST(LocaleSupportTest, ResolvesPreferredLocales) {
  const struct {
    std::optional<QStringList> preferred;
    const char* resolved;
  } kCases[] = {
      {QStringList{"it-IT", "fr-CA"}, "fr"},
      {QStringList{"it-IT"}, "en"},
      {QStringList{}, "en"},
      {std::nullopt, "en"},
      {QStringList{"en-GB", "de-DE"}, "en"},
      {QStringList{"de-AT", "en-US"}, "de"},
      {QStringList{"es-MX"}, "es"},
      {QStringList{"zh-TW"}, "zh_Hant"},
      {QStringList{"zh-Hant-HK"}, "zh_Hant"},
      {QStringList{"zh-HK"}, "zh_Hant"},
      {QStringList{"zh-MO"}, "zh_Hant"},
      {QStringList{"zh-Hans-TW"}, "zh"},
      {QStringList{"zh-CN"}, "zh"},
      {QStringList{"zh-SG"}, "zh"},
      {QStringList{"zh"}, "zh"},
      {QStringList{"pt-PT"}, "pt_BR"},
      {QStringList{"pt"}, "pt_BR"},
      {QStringList{"iw-IL", "ja-JP"}, "ja"},
  };
  for (const auto& c : kCases) {
    std::optional<std::vector<AppLocale>> preferred;
    if (c.preferred) preferred = Locales(*c.preferred);
    const std::string label = c.preferred ? c.preferred->join(',').toStdString() : "absent";
    EXPECT_EQ(Tag(resolveSupportedLocale(preferred, supportedAppLocales())), c.resolved) << label;
  }
}

TEST(LocaleSupportTest, ResolvesOnlyAmongTheWindowsSupportedList) {
  const std::vector<AppLocale> supported = Locales({"en", "de"});
  EXPECT_EQ(Tag(resolveSupportedLocale(Locales({"fr-FR", "de-CH"}), supported)), "de");
  EXPECT_EQ(Tag(resolveSupportedLocale(Locales({"fr-FR"}), supported)), "en");
}

TEST(LocaleSupportTest, ParsesOnlyWhatTheTagWrites) {
  const struct {
    const char* tag;
    std::optional<AppLocale> parsed;
  } kCases[] = {
      {"zh-TW", AppLocale{"zh", std::nullopt, "TW"}},
      {"zh-Hant-TW", AppLocale{"zh", "Hant", "TW"}},
      {"zh_hant", AppLocale{"zh", "Hant", std::nullopt}},
      {"de_DE", AppLocale{"de", std::nullopt, "DE"}},
      {"es-419", AppLocale{"es", std::nullopt, "419"}},
      {"en-US-u-ca-gregory", AppLocale{"en", std::nullopt, "US"}},
      {"iw", AppLocale{"he", std::nullopt, std::nullopt}},
      {"de-DD", AppLocale{"de", std::nullopt, "DE"}},
      {"", std::nullopt},
      {"1x", std::nullopt},
      {"-US", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseLocaleTag(c.tag), c.parsed) << c.tag;
}

TEST(LocaleSupportTest, TagsAndLocales) {
  EXPECT_EQ(localeFromTag(QString("zh-Hant")), (AppLocale{"zh", "Hant", std::nullopt}));
  EXPECT_EQ(localeFromTag(QString("pt-BR")), (AppLocale{"pt", std::nullopt, "BR"}));
  EXPECT_EQ(localeFromTag(QString("ko")), (AppLocale{"ko", std::nullopt, std::nullopt}));
  for (const char* notStored : {"pt", "zh-TW", "it", "", "EN"})
    EXPECT_EQ(localeFromTag(QString(notStored)), std::nullopt);
  EXPECT_EQ(localeFromTag(std::nullopt), std::nullopt);
  for (const QString& tag : supportedLocaleTags()) EXPECT_EQ(canonicalLocaleTag(*localeFromTag(tag)), tag);
  EXPECT_EQ(canonicalLocaleTag(*ParseLocaleTag("it-IT")), std::nullopt);
}

TEST(LocaleSupportTest, AnAbsentPartEqualsOnlyAnAbsentOne) {
  const AppLocale noRegion{"en", std::nullopt, std::nullopt};
  EXPECT_TRUE(SameLocale(noRegion, noRegion));
  EXPECT_FALSE(SameLocale(noRegion, AppLocale{"en", std::nullopt, ""}));
  EXPECT_FALSE(SameLocale(AppLocale{"zh", "Hant", std::nullopt}, AppLocale{"zh", std::nullopt, std::nullopt}));
}

TEST(AppLocalizationsDelegateTest, SupportsByLanguageAlone) {
  const AppLocalizationsDelegate& delegate = AppLocalizations::delegate();
  for (const char* tag : {"pt-PT", "zh-SG", "en", "de-AT", "ja"})
    EXPECT_TRUE(delegate.isSupported(*ParseLocaleTag(tag))) << tag;
  EXPECT_FALSE(delegate.isSupported(*ParseLocaleTag("it")));
  EXPECT_FALSE(delegate.shouldReload(delegate));
}

TEST(AppLocalizationsDelegateTest, LoadsTheLookedUpClass) {
  auto zhTw = AppLocalizations::delegate().load(*ParseLocaleTag("zh-TW"));
  ASSERT_TRUE(zhTw.ok());
  EXPECT_NE(dynamic_cast<const AppLocalizationsZh*>(zhTw->get()), nullptr);
  EXPECT_EQ(dynamic_cast<const AppLocalizationsZhHant*>(zhTw->get()), nullptr);
  const struct {
    const char* tag;
    const char* localeName;
  } kCases[] = {{"en", "en"}, {"de-AT", "de"}, {"es", "es"},       {"fr", "fr"},         {"ja", "ja"},
                {"ko", "ko"}, {"pt-PT", "pt"}, {"pt-BR", "pt_BR"}, {"zh-Hans-CN", "zh"}, {"zh-Hant", "zh_Hant"}};
  for (const auto& c : kCases) {
    auto l = lookupAppLocalizations(*ParseLocaleTag(c.tag));
    ASSERT_TRUE(l.ok()) << c.tag;
    EXPECT_EQ((*l)->localeName(), c.localeName) << c.tag;
  }
}

TEST(AppLocalizationsDelegateTest, UnsupportedLocaleIsAnError) {
  auto it = lookupAppLocalizations(*ParseLocaleTag("it-IT"));
  ASSERT_FALSE(it.ok());
  EXPECT_EQ(it.error().Message().rfind("AppLocalizations.delegate failed to load unsupported locale \"it_IT\". ", 0),
            0u)
      << it.error().Message();
  EXPECT_FALSE(AppLocalizations::delegate().load(*ParseLocaleTag("it")).ok());
}

TEST(LocalizationScopeTest, OfFindsTheNearestScope) {
  QWidget outside;
  EXPECT_EQ(AppLocalizations::of(&outside), nullptr);

  QWidget root;
  auto* child = new QWidget(&root);
  auto* grandchild = new QWidget(child);
  std::shared_ptr<const AppLocalizations> en = std::move(*lookupAppLocalizations(*ParseLocaleTag("en")));
  LocalizationScope::Install(&root, en);
  EXPECT_EQ(AppLocalizations::of(grandchild), en.get());
  EXPECT_EQ(AppLocalizations::of(&root), en.get());

  // A change of language replaces the object; a nested scope wins below it.
  std::shared_ptr<const AppLocalizations> de = std::move(*lookupAppLocalizations(*ParseLocaleTag("de")));
  LocalizationScope::Install(&root, de);
  EXPECT_EQ(AppLocalizations::of(grandchild), de.get());
  LocalizationScope::Install(child, en);
  EXPECT_EQ(AppLocalizations::of(grandchild), en.get());
  EXPECT_EQ(AppLocalizations::of(&root), de.get());
}

}  // namespace
}  // namespace velmora::l10n

// How each locale words and orders the texts of the application shell, sign-in
// and account: argument places, the long texts kept in English, the texts
// every locale shares, and the keys that read like another key.
#include <gtest/gtest.h>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n::locale_patterns {
namespace shell_account_patterns_test {

using L = const AppLocalizations&;
constexpr auto kFirst = ArgPlace::kFirst;
constexpr auto kMiddle = ArgPlace::kMiddle;
constexpr auto kLast = ArgPlace::kLast;

TEST(ShellAccountPatternsTest, ArgumentPlacePerLocale) {
  const QString n = QString::number(kIntMarker);
  // de, es, fr and pt-BR write "ago" before the number and the unit after it.
  const std::map<QString, ArgPlace> agoPlaces = {{"de", kMiddle}, {"es", kMiddle}, {"fr", kMiddle}, {"pt-BR", kMiddle}};
  const PlaceRow kRows[] = {
      {"aboutVersion", [](L l) { return l.aboutVersion(kArgMarker); }, kArgMarker, kLast},
      {"updateNewVersion", [](L l) { return l.updateNewVersion(kArgMarker); }, kArgMarker, kLast},
      {"copiedWhat", [](L l) { return l.copiedWhat(kArgMarker); }, kArgMarker, kFirst,
       {{"en", kLast}, {"zh", kLast}, {"zh-Hant", kLast}}},
      {"minutesAgo", [](L l) { return l.minutesAgo(kIntMarker); }, n, kFirst, agoPlaces},
      {"hoursAgo", [](L l) { return l.hoursAgo(kIntMarker); }, n, kFirst, agoPlaces},
      {"daysAgo", [](L l) { return l.daysAgo(kIntMarker); }, n, kFirst, agoPlaces},
      {"loginSignedInAs", [](L l) { return l.loginSignedInAs(kArgMarker); }, kArgMarker, kLast,
       {{"ja", kFirst}, {"ko", kFirst}}},
      {"loginSignedInAsGuest", [](L l) { return l.loginSignedInAsGuest(kIntMarker); }, n, kMiddle},
      {"trayTooltip", [](L l) { return l.trayTooltip(kArgMarker); }, kArgMarker, kLast},
      {"trayTooltipIp", [](L l) { return l.trayTooltipIp(kArgMarker); }, kArgMarker, kMiddle},
  };
  for (const PlaceRow& row : kRows) ExpectPlaces(row);
}

// Parentheses and blanks around the arguments.
TEST(ShellAccountPatternsTest, FormsAroundArguments) {
  for (const auto& [tag, l] : AllTableTexts()) {
    SCOPED_TRACE(tag.toStdString());
    const bool fullWidthGuest = tag == "ja" || tag == "zh-Hant";
    EXPECT_TRUE(l->loginSignedInAsGuest(7).contains(fullWidthGuest ? "（id=7）" : "(id=7)"))
        << l->loginSignedInAsGuest(7).toStdString();
    const bool fullWidthIp = tag == "ja" || tag == "zh" || tag == "zh-Hant";
    EXPECT_EQ(l->trayTooltipIp("100.64.0.1").toStdString(), fullWidthIp ? "（100.64.0.1）" : " (100.64.0.1)");
    // Only zh-Hant sets the number apart from its unit among the locales
    // that put the number first.
    if (tag == "ja" || tag == "ko" || tag == "zh" || tag == "zh-Hant") {
      for (const QString& ago : {l->minutesAgo(5), l->hoursAgo(5), l->daysAgo(5)}) {
        EXPECT_EQ(ago.startsWith("5 "), tag == "zh-Hant") << ago.toStdString();
      }
    }
  }
}

TEST(ShellAccountPatternsTest, LongTextsInThreeWordings) {
  const EnglishRow kRows[] = {
      {"aboutBody", [](L l) { return l.aboutBody(); }, kEnglishInSix},
      {"aboutBullet1", [](L l) { return l.aboutBullet1(); }, kEnglishInSix},
      {"aboutBullet2", [](L l) { return l.aboutBullet2(); }, kEnglishInSix},
      {"aboutBullet3", [](L l) { return l.aboutBullet3(); }, kEnglishInSix},
      {"aboutBullet4", [](L l) { return l.aboutBullet4(); }, kEnglishInSix},
      {"accountNoAccountHint", [](L l) { return l.accountNoAccountHint(); }, kEnglishInSix},
      {"privacyIntro", [](L l) { return l.privacyIntro(); }, kEnglishInSix},
      {"privacyP1Body", [](L l) { return l.privacyP1Body(); }, kEnglishInSix},
      {"privacyP2Body", [](L l) { return l.privacyP2Body(); }, kEnglishInSix},
      {"privacyP3Body", [](L l) { return l.privacyP3Body(); }, kEnglishInSix},
      {"privacyP4Body", [](L l) { return l.privacyP4Body(); }, kEnglishInSix},
      {"privacyP5Body", [](L l) { return l.privacyP5Body(); }, kEnglishInSix},
      {"termsIntro", [](L l) { return l.termsIntro(); }, kEnglishInSix},
      {"termsP1Body", [](L l) { return l.termsP1Body(); }, kEnglishInSix},
      {"termsP2Body", [](L l) { return l.termsP2Body(); }, kEnglishInSix},
      {"termsP3Body", [](L l) { return l.termsP3Body(); }, kEnglishInSix},
      {"termsP4Body", [](L l) { return l.termsP4Body(); }, kEnglishInSix},
      {"termsP5Body", [](L l) { return l.termsP5Body(); }, kEnglishInSix},
      // The labels around them are translated everywhere.
      {"aboutTitle", [](L l) { return l.aboutTitle(); }, {}},
      {"privacyTitle", [](L l) { return l.privacyTitle(); }, {}},
      {"termsTitle", [](L l) { return l.termsTitle(); }, {}},
      {"legalUpdatedLabel", [](L l) { return l.legalUpdatedLabel(); }, {}},
      {"privacyP1Heading", [](L l) { return l.privacyP1Heading(); }, {}},
      {"privacyP2Heading", [](L l) { return l.privacyP2Heading(); }, {}},
      {"privacyP3Heading", [](L l) { return l.privacyP3Heading(); }, {}},
      {"privacyP4Heading", [](L l) { return l.privacyP4Heading(); }, {}},
      {"privacyP5Heading", [](L l) { return l.privacyP5Heading(); }, {}},
      {"termsP1Heading", [](L l) { return l.termsP1Heading(); }, {}},
      {"termsP2Heading", [](L l) { return l.termsP2Heading(); }, {}},
      {"termsP3Heading", [](L l) { return l.termsP3Heading(); }, {}},
      {"termsP4Heading", [](L l) { return l.termsP4Heading(); }, {}},
      {"termsP5Heading", [](L l) { return l.termsP5Heading(); }, {}},
      {"accountNoAccountTitle", [](L l) { return l.accountNoAccountTitle(); }, {}},
      // de and fr say "Version" too.
      {"aboutVersion", [](L l) { return l.aboutVersion("1.0.2"); }, {"de", "fr"}},
  };
  for (const EnglishRow& row : kRows) ExpectEnglishIn(row);

  // The Chinese wordings of the long texts differ between the two scripts;
  // aboutVersion is the one short text that zh-Hant takes from zh.
  const AppLocalizations& zh = *AllTableTexts().at("zh");
  const AppLocalizations& hant = *AllTableTexts().at("zh-Hant");
  EXPECT_NE(hant.aboutBody().toStdString(), zh.aboutBody().toStdString());
  EXPECT_NE(hant.privacyP2Body().toStdString(), zh.privacyP2Body().toStdString());
  EXPECT_NE(hant.termsP4Body().toStdString(), zh.termsP4Body().toStdString());
  EXPECT_EQ(hant.aboutVersion("1.0.2").toStdString(), zh.aboutVersion("1.0.2").toStdString());
}

TEST(ShellAccountPatternsTest, SameTextInEveryLocale) {
  const struct {
    const char* key;
    Text text;
    QString want;
  } kRows[] = {
      {"appTitle", [](L l) { return l.appTitle(); }, "Velmora"},
      {"labelIpv4", [](L l) { return l.labelIpv4(); }, "IPv4"},
      {"labelIpv6", [](L l) { return l.labelIpv6(); }, "IPv6"},
      {"trayTooltip", [](L l) { return l.trayTooltip("On"); }, "Velmora — On"},
      {"languageEnglish", [](L l) { return l.languageEnglish(); }, "English"},
      {"languageChineseTraditional", [](L l) { return l.languageChineseTraditional(); }, "繁體中文"},
      {"languageJapanese", [](L l) { return l.languageJapanese(); }, "日本語"},
      {"languageKorean", [](L l) { return l.languageKorean(); }, "한국어"},
      {"languageSpanish", [](L l) { return l.languageSpanish(); }, "Español"},
      {"languageGerman", [](L l) { return l.languageGerman(); }, "Deutsch"},
      {"languageFrench", [](L l) { return l.languageFrench(); }, "Français"},
      {"languagePortugueseBrazil", [](L l) { return l.languagePortugueseBrazil(); }, "Português (Brasil)"},
  };
  for (const auto& [tag, l] : AllTableTexts()) {
    for (const auto& row : kRows) EXPECT_EQ(row.text(*l).toStdString(), row.want.toStdString()) << row.key << " in " << tag.toStdString();
    EXPECT_EQ(l->languageChinese().toStdString(), tag == "zh-Hant" ? "簡體中文" : "简体中文") << tag.toStdString();
  }
}

TEST(ShellAccountPatternsTest, RepeatsOfAnotherKey) {
  const Locales nonEnglish = AllLocalesBut({"en"});
  const SameRow kRows[] = {
      {"privacyTitle = aboutPrivacyPolicy", [](L l) { return l.privacyTitle(); },
       [](L l) { return l.aboutPrivacyPolicy(); }, nonEnglish},
      {"aboutTermsOfService = termsTitle", [](L l) { return l.aboutTermsOfService(); },
       [](L l) { return l.termsTitle(); }, nonEnglish},
      {"changePasswordSubmit = changePasswordTitle", [](L l) { return l.changePasswordSubmit(); },
       [](L l) { return l.changePasswordTitle(); }, AllLocalesBut({"zh"})},
      {"loginHeadingRegister = loginSubmitRegister", [](L l) { return l.loginHeadingRegister(); },
       [](L l) { return l.loginSubmitRegister(); }, {"de", "fr", "ja", "ko", "zh", "zh-Hant"}},
  };
  for (const SameRow& row : kRows) ExpectSame(row);
}

TEST(ShellAccountPatternsTest, NavSettingsReadsLikeTheSettingsTitleOutsideChinese) {
  for (const auto& [tag, l] : AllTableTexts()) {
    const bool chinese = tag == "zh" || tag == "zh-Hant";
    EXPECT_EQ(l->navSettings() == l->settingsTitle(), !chinese) << tag.toStdString() << ": "
                                                                 << l->navSettings().toStdString();
  }
}

TEST(ShellAccountPatternsTest, BrandWordsKeptInEveryLocale) {
  const KeepsRow kRows[] = {
      {"aboutTitle", [](L l) { return l.aboutTitle(); }, {"Velmora"}},
      {"loginBackTooltip", [](L l) { return l.loginBackTooltip(); }, {"Velmora"}},
      {"accountSignOutDialogTitle", [](L l) { return l.accountSignOutDialogTitle(); }, {"Velmora"}},
      {"accountDeleteDialogContent", [](L l) { return l.accountDeleteDialogContent(); }, {"Velmora"}},
      {"loginWithGoogle", [](L l) { return l.loginWithGoogle(); }, {"Google"}},
      {"apiErrorInvalidOAuthToken", [](L l) { return l.apiErrorInvalidOAuthToken(); }, {"Google"}},
      {"apiErrorInvalidOAuthTokenHint", [](L l) { return l.apiErrorInvalidOAuthTokenHint(); }, {"Google"}},
      {"apiErrorOAuthNotConfigured", [](L l) { return l.apiErrorOAuthNotConfigured(); }, {"Google"}},
      {"loginCodeRequired", [](L l) { return l.loginCodeRequired(); }, {"6"}},
      {"apiErrorInvalidPasswordHint", [](L l) { return l.apiErrorInvalidPasswordHint(); }, {"8"}},
  };
  for (const KeepsRow& row : kRows) ExpectKept(row);
}

// Hints follow the message, so in the scripts with capitals they begin in
// lower case.
TEST(ShellAccountPatternsTest, ErrorHintsBeginInLowerCase) {
  const Text kHints[] = {
      [](L l) { return l.loginNetworkErrorHint(); },          [](L l) { return l.apiErrorInvalidEmailHint(); },
      [](L l) { return l.apiErrorInvalidPasswordHint(); },    [](L l) { return l.apiErrorEmailTakenHint(); },
      [](L l) { return l.apiErrorInvalidCodeHint(); },        [](L l) { return l.apiErrorEmailNotConfiguredHint(); },
      [](L l) { return l.apiErrorNoPasswordHint(); },         [](L l) { return l.apiErrorRateLimitedHint(); },
      [](L l) { return l.apiErrorInternalHint(); },           [](L l) { return l.apiErrorInvalidOAuthTokenHint(); },
      [](L l) { return l.apiErrorOAuthNotConfiguredHint(); },
  };
  for (const char* tag : {"en", "de", "es", "fr", "pt-BR"}) {
    for (Text hint : kHints) {
      const QString text = hint(*AllTableTexts().at(tag));
      EXPECT_TRUE(text.front().isLower()) << tag << ": " << text.toStdString();
    }
  }
}

}  // namespace shell_account_patterns_test
}  // namespace velmora::l10n::locale_patterns

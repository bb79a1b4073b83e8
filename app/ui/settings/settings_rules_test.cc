/*
 * Checks the widget-free settings rules with plain inputs and, where a rule returns words, with
 * the real translated texts that TextsOf loads. Expected strings are written out, so a changed
 * translation fails here as well as a changed rule. The cases sit at the limits: 719 and 720
 * pixels, 200 characters, and lists with repeats.
 */
#include "app/ui/settings/settings_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"

namespace velmora::settings {
namespace {

std::shared_ptr<const l10n::AppLocalizations> TextsOf(const char* tag) {
  // The tag is dereferenced unchecked, so it must be one that ParseLocaleTag accepts.
  auto texts = l10n::AppLocalizations::delegate().load(*l10n::ParseLocaleTag(tag));
  EXPECT_TRUE(texts.ok()) << tag;
  return *texts;
}

TEST(ValidateCidr, TheDialogsTable) {
  struct Case {
    const char* text;
    std::optional<std::string> error;
  } cases[] = {
      {"10.0.0.0/8 ", std::nullopt},      {" 192.168.1.77/24", std::nullopt},  // host bits are not examined
      {"0.0.0.0/0", std::nullopt},        {"", "required"},
      {"   ", "required"},                {"10.0.0/8", "format"},
      {"10.0.0.0/123", "format"},         {"10.0.0.0", "format"},
      {"1000.0.0.0/8", "format"},         {"10.0.0.256/24", "octet"},
      {"256.0.0.999/24", "octet"},        {"10.0.0.0/33", "prefix"},
  };
  // The table runs through customCidrError, so blank rows expect "required" and the other rows
  // show validateCidr's answer passed on unchanged.
  for (const Case& c : cases) EXPECT_EQ(customCidrError(c.text), c.error) << "'" << c.text << "'";
  EXPECT_EQ(validateCidr(""), "format") << "only the dialog knows a blank field";
}

TEST(SuggestedRoutes, CapDetectedFirstAndNoDuplicates) {
  EXPECT_EQ(chipCap(719), 2);
  EXPECT_EQ(chipCap(720), 4);
  EXPECT_EQ(chipCap(std::nan("")), 4);
  using V = std::vector<std::string>;
  // Cap 2 less the custom chip leaves room for one suggestion, cap 4 for three.
  EXPECT_EQ(suggestedRoutes({}, {}, 2), V{"192.168.1.0/24"});
  EXPECT_EQ(suggestedRoutes({}, {}, 4), (V{"192.168.1.0/24", "172.16.0.0/24", "10.0.0.0/24"}));
  EXPECT_EQ(suggestedRoutes({"192.168.50.0/24"}, {}, 2), V{"192.168.50.0/24"});
  EXPECT_EQ(suggestedRoutes({"192.168.50.0/24"}, {}, 4), (V{"192.168.50.0/24", "192.168.1.0/24", "172.16.0.0/24"}));
  // A detected network that is built in shows once, among the built-in ones.
  EXPECT_EQ(suggestedRoutes({"172.16.0.0/24"}, {}, 4), (V{"192.168.1.0/24", "172.16.0.0/24", "10.0.0.0/24"}));
  // The detected network and one built-in are already shared, so only two are left although there
  // is room for three.
  EXPECT_EQ(suggestedRoutes({"192.168.50.0/24"}, {"192.168.50.0/24", "192.168.1.0/24"}, 4),
            (V{"172.16.0.0/24", "10.0.0.0/24"}));
  EXPECT_EQ(joinRoutes({}), "");
  EXPECT_EQ(joinRoutes({"10.0.0.0/24", "192.168.1.0/24"}), "10.0.0.0/24, 192.168.1.0/24");
}

TEST(PublicAccessFailureText, CodesInOrderAndLongTextsCut) {
  auto t = TextsOf("en");
  EXPECT_EQ(publicAccessFailureText(*t, "409 SUBDOMAIN_TAKEN"), "That prefix is already in use");
  EXPECT_EQ(publicAccessFailureText(*t, "SUBDOMAIN_INVALID: Reserved name"),
            "That prefix is reserved by the system. Please pick another.");
  EXPECT_EQ(publicAccessFailureText(*t, "SUBDOMAIN_INVALID: bad"), "Invalid prefix format");
  EXPECT_EQ(publicAccessFailureText(*t, "GATEWAY_DISABLED"), "This feature is currently unavailable.");
  EXPECT_EQ(publicAccessFailureText(*t, "INVALID_PORT"), "Invalid port number");
  // Exactly 200 characters pass unchanged; 250 are cut to 200 and the ellipsis makes 201.
  const QString exact(200, 'x');
  EXPECT_EQ(publicAccessFailureText(*t, exact), exact);
  const QString shown = publicAccessFailureText(*t, QString(250, 'y'));
  EXPECT_EQ(shown, QString(200, 'y') + QChar(0x2026));
}

TEST(LegalPieces, HeadingsParagraphsAndNoEmptyPieces) {
  // The piece between the last two blank lines is a single space, which trimming empties, so it is
  // dropped like the truly empty ones.
  const std::vector<LegalPiece> pieces = legalPieces("\n\nIntro\n\n\n## What\n\nBody one\n\n \n\n");
  const std::vector<LegalPiece> want{{false, "Intro"}, {true, "What"}, {false, "Body one"}};
  EXPECT_EQ(pieces, want);
  auto t = TextsOf("en");
  const std::vector<LegalPiece> terms = legalPieces(termsBody(*t));
  // One introduction and five pairs of heading and body make 11. Headings therefore sit at the odd
  // indexes 1 to 9, and index 9 is the last section's. A blank line inside a translated body would
  // raise the count.
  ASSERT_EQ(terms.size(), 11u);
  EXPECT_EQ(terms[1], (LegalPiece{true, "What Velmora is"}));
  EXPECT_EQ(legalPieces(privacyBody(*t))[9], (LegalPiece{true, "Contact"}));
}

TEST(LanguageDisplayName, SimplifiedChineseInTraditionalCharactersOnlyUnderZhHant) {
  // languageDisplayName has no branch for the interface language: the difference comes from the
  // loaded texts, so each interface has to be loaded for this check.
  for (const char* ui : {"en", "zh", "ja", "de"}) {
    EXPECT_EQ(languageDisplayName(*TextsOf(ui), "zh"), QString::fromUtf8("简体中文")) << ui;
  }
  EXPECT_EQ(languageDisplayName(*TextsOf("zh-Hant"), "zh"), QString::fromUtf8("簡體中文"));
  auto en = TextsOf("en");
  EXPECT_EQ(languageDisplayName(*en, std::nullopt), "Follow system");
  EXPECT_EQ(languageDisplayName(*en, "xx"), "Follow system");
  EXPECT_EQ(languageDisplayName(*en, "pt-BR"), QString::fromUtf8("Português (Brasil)"));
  EXPECT_EQ(languageDisplayName(*en, "zh-Hant"), QString::fromUtf8("繁體中文"));
}

}  // namespace
}  // namespace velmora::settings

// Our integer plural rules against ICU's for each class of locale. ICU's
// zero, two, few and many are other to us: the tables write one and other.
#include "app/l10n/plural.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <memory>
#include <vector>

namespace velmora::l10n {
namespace {

PluralForm IcuForm(const icu::PluralRules& rules, int n) {
  return rules.select(int32_t(n)) == icu::UnicodeString(u"one") ? PluralForm::kOne : PluralForm::kOther;
}

TEST(PluralTest, AgreesWithIcuForEveryLocaleClass) {
  std::vector<int> numbers;
  for (int n = 0; n <= 1000; ++n) numbers.push_back(n);
  for (int p = 10000; p <= 1000000; p *= 10) numbers.push_back(p);
  const struct {
    const char* localeName;
    const char* icuLocale;
  } kCases[] = {{"en", "en"},       {"de", "de"}, {"es", "es"}, {"fr", "fr"}, {"pt", "pt"},
                {"pt_BR", "pt_BR"}, {"ja", "ja"}, {"ko", "ko"}, {"zh", "zh"}, {"zh_Hant", "zh_Hant"}};
  for (const auto& c : kCases) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(c.icuLocale), status));
    ASSERT_TRUE(U_SUCCESS(status)) << c.icuLocale;
    for (int n : numbers) {
      EXPECT_EQ(PluralFormFor(c.localeName, n), IcuForm(*rules, n)) << c.localeName << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace velmora::l10n

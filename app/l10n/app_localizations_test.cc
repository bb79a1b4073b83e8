// The generated classes: fallbacks through the class family, and pt as an
// exact copy of pt-BR.
#include "app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include "app/l10n/app_localizations_classes.h"
#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

TEST(AppLocalizationsTest, MissingKeysFallBackThroughTheClasses) {
  // de leaves sshTerminalTab to English; zh-Hant leaves chatDayToday to zh.
  EXPECT_EQ(AppLocalizationsDe().sshTerminalTab(3), AppLocalizationsEn().sshTerminalTab(3));
  EXPECT_EQ(AppLocalizationsZhHant().chatDayToday(), AppLocalizationsZh().chatDayToday());
  EXPECT_EQ(AppLocalizationsZhHant().chatFileWaiting("2.0 KB"), QString::fromUtf8("等待中 · 2.0 KB"));
  EXPECT_NE(AppLocalizationsZhHant().chatDayToday(), AppLocalizationsEn().chatDayToday());
}

TEST(AppLocalizationsTest, PortugueseIsBrazilianPortugueseForEveryKey) {
  const AppLocalizationsPt pt;
  const AppLocalizationsPtBr ptBr;
  ASSERT_FALSE(KeyAccessors().empty());
  for (const KeyAccessor& accessor : KeyAccessors()) {
    for (int n : {0, 1, 2}) {
      const QStringList args = SampleArgs(accessor, n);
      EXPECT_EQ(accessor.call(pt, args), accessor.call(ptBr, args)) << accessor.key << " n=" << n;
    }
  }
  EXPECT_EQ(pt.localeName(), "pt");
  EXPECT_EQ(ptBr.localeName(), "pt_BR");
}

// No table leaves a text empty.
TEST(AppLocalizationsTest, EveryKeyHasATextInEveryLocale) {
  for (const QString& tag : AllTableLocales()) {
    auto l = LocalizationsFor(tag);
    for (const KeyAccessor& accessor : KeyAccessors()) {
      EXPECT_FALSE(accessor.call(*l, SampleArgs(accessor, 7)).isEmpty()) << tag.toStdString() << " " << accessor.key;
    }
  }
}

}  // namespace
}  // namespace velmora::l10n

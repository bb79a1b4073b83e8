// Qt's own labels: read from qtbase's translation of each locale, with the
// table's text where the file is missing.
#include "app/l10n/toolkit_labels.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTranslator>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

struct LabelSource {
  ToolkitLabel label;
  const char* context;
  const char* source;
  const char* key;  // the table key that shows the label
};

constexpr LabelSource kLabels[] = {
    {ToolkitLabel::kCancel, "QPlatformTheme", "Cancel", "actionCancel"},
    {ToolkitLabel::kClose, "QPlatformTheme", "Close", "actionClose"},
    {ToolkitLabel::kOK, "QPlatformTheme", "OK", "actionOk"},
    {ToolkitLabel::kDelete, "QFileDialog", "Delete", "actionDelete"},
    {ToolkitLabel::kCopy, "QShortcut", "Copy", "actionCopy"},
    {ToolkitLabel::kRefresh, "QShortcut", "Refresh", "actionRefresh"},
};

// localeName and the qtbase file it reads.
constexpr std::pair<const char*, const char*> kTranslatedLocales[] = {
    {"de", "de"},       {"es", "es"},    {"fr", "fr"},    {"ja", "ja"},         {"ko", "ko"},
    {"pt_BR", "pt_BR"}, {"pt", "pt_BR"}, {"zh", "zh_CN"}, {"zh_Hant", "zh_TW"},
};

const QString kQtTranslations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);

QString FromQtFile(const char* file, const LabelSource& s) {
  QTranslator translator;
  EXPECT_TRUE(translator.load(QStringLiteral("qtbase_") + file, kQtTranslations)) << file;
  return StripMnemonic(translator.translate(s.context, s.source));
}

class ToolkitLabelsTest : public testing::Test {
 protected:
  void TearDown() override { SetToolkitTranslationsDir(kQtTranslations); }
};

TEST_F(ToolkitLabelsTest, LabelsAreQtsOwnInEveryTranslatedLocale) {
  for (const auto& [localeName, file] : kTranslatedLocales) {
    for (const LabelSource& s : kLabels) {
      const QString expected = FromQtFile(file, s);
      EXPECT_FALSE(expected.isEmpty()) << localeName << " " << s.source;
      EXPECT_EQ(ToolkitLabelText(localeName, s.label, "fallback"), expected) << localeName << " " << s.source;
    }
  }
}

TEST_F(ToolkitLabelsTest, TableTextWhereTheFileOrMessageIsMissing) {
  EXPECT_EQ(ToolkitLabelText("en", ToolkitLabel::kCancel, "Cancel"), "Cancel");  // qtbase_en translates nothing
  QTemporaryDir empty;
  SetToolkitTranslationsDir(empty.path());
  for (const LabelSource& s : kLabels) EXPECT_EQ(ToolkitLabelText("de", s.label, "Tabellentext"), "Tabellentext");
}

TEST_F(ToolkitLabelsTest, TheLoadedLocaleIsInstalledForQtsOwnWidgets) {
  ASSERT_TRUE(AppLocalizations::delegate().load(*ParseLocaleTag("fr")).ok());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), FromQtFile("fr", kLabels[0]));
  ASSERT_TRUE(AppLocalizations::delegate().load(*ParseLocaleTag("ja")).ok());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), FromQtFile("ja", kLabels[0]));
  ASSERT_TRUE(AppLocalizations::delegate().load(*ParseLocaleTag("en")).ok());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

TEST_F(ToolkitLabelsTest, MnemonicMarkersAreRemoved) {
  const std::pair<const char*, const char*> kCases[] = {
      {"&Copy", "Copy"},      {"Ab&brechen", "Abbrechen"},     {"キャンセル(&C)", "キャンセル"},
      {"取消（&C）", "取消"}, {"Drag && drop", "Drag & drop"}, {"OK", "OK"},
  };
  for (const auto& [label, stripped] : kCases)
    EXPECT_EQ(StripMnemonic(QString::fromUtf8(label)), QString::fromUtf8(stripped));
}

// The table keys that show a toolkit label read as Qt's label.
TEST_F(ToolkitLabelsTest, ToolkitKeysShowQtsLabel) {
  for (const auto& [localeName, file] : kTranslatedLocales) {
    auto l = LocalizationsFor(QString(localeName).replace(u'_', u'-'));
    for (const LabelSource& s : kLabels) {
      EXPECT_EQ(KeyText(*l, s.key, {}), FromQtFile(file, s)) << localeName << " " << s.key;
    }
  }
}

}  // namespace
}  // namespace velmora::l10n

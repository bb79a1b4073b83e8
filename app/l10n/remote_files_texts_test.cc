// Texts of the remote files window and the file-sharing card.
#include <gtest/gtest.h>

#include "app/l10n/app_localizations_classes.h"
#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

struct TextCase {
  const char* locale;
  const char* key;
  QStringList args;
  const char* expected;
};

TEST(RemoteFilesTextsTest, ArgumentsAreInsertedUnchanged) {
  const TextCase kCases[] = {
      {"en", "filesDeleteTitle", {""}, "Delete ?"},
      {"en", "filesDeleteTitle", {"a \"b\" & {c}?"}, "Delete a \"b\" & {c}??"},
      {"en", "filesTitle", {"nas.local"}, "Files on nas.local"},
      {"en", "filesTitle", {""}, "Files on "},
      {"en", "filesUploadedTo", {"/home/u/it's «x».txt"}, "Uploaded to /home/u/it's «x».txt"},
      {"en", "filesDownloadedName", {"{name}"}, "Downloaded {name}"},
      {"de", "filesUploadedTo", {"/srv"}, "Nach /srv hochgeladen"},
      {"fr", "filesDeleteTitle", {"a"}, "Supprimer a\u00a0?"},
      {"zh", "filesDeleteTitle", {"a"}, "删除 a？"},
      {"ja", "filesTitle", {"nas"}, "nas のファイル"},
      {"pt", "filesTitle", {"nas"}, "Arquivos em nas"},
      {"en", "filesListingFailed", {}, "listing failed"},
      {"en", "filesOnlyHiddenHint", {}, "Turn on \"Show hidden files\" to see them."},
  };
  for (const TextCase& c : kCases) {
    const auto l = LocalizationsFor(c.locale);
    EXPECT_EQ(FindKey(c.key)->call(*l, c.args), QString::fromUtf8(c.expected)) << c.locale << " " << c.key;
  }
}

// The quoted labels are the same object's texts, so a change to a label is
// a change to the texts that quote it.
TEST(RemoteFilesTextsTest, QuotingTextsFollowTheirLabels) {
  class RenamedLabels : public AppLocalizationsEn {
   public:
    QString fileSharingTitle() const override { return "Share my files"; }
    QString filesMenuShowHidden() const override { return "Hidden files"; }
  };
  const RenamedLabels l;
  EXPECT_TRUE(l.filesMeshFsUnavailable().contains("\"Share my files\"")) << l.filesMeshFsUnavailable().toStdString();
  EXPECT_EQ(l.filesOnlyHiddenHint(), "Turn on \"Hidden files\" to see them.");
}

TEST(RemoteFilesTextsTest, NoLocaleRepeatsAnEnglishText) {
  const auto en = LocalizationsFor("en");
  for (const KeyAccessor& accessor : KeyAccessors()) {
    const QString key = accessor.key;
    if (!key.startsWith("files") && !key.startsWith("fileSharing")) continue;
    const QStringList args = SampleArgs(accessor, 3);
    for (const QString& locale : AllTableLocales()) {
      if (locale == u"en") continue;
      EXPECT_NE(accessor.call(*LocalizationsFor(locale), args), accessor.call(*en, args))
          << accessor.key << " in " << locale.toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora::l10n

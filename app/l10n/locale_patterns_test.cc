// Patterns across locales that the text tables follow, as tables of keys:
// each text table adds its rows. Rows naming keys of a table not yet merged
// are left out and the test reports itself skipped, naming the keys.
#include <gtest/gtest.h>

#include <span>

#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n {
namespace {

// The locales of a space-separated list; pt goes with pt-BR, whose texts it has.
std::vector<QString> LocaleList(const char* list) {
  std::vector<QString> locales;
  for (const QString& tag : QString(list).split(u' ', Qt::SkipEmptyParts)) {
    locales.push_back(tag);
    if (tag == u"pt-BR") locales.push_back("pt");
  }
  return locales;
}

// Sample arguments: ints 37, texts their param's name.
QStringList Args(std::string_view key) {
  const KeyAccessor* accessor = FindKey(key);
  return accessor ? SampleArgs(*accessor, 37) : QStringList{};
}

enum class At { kFirst, kNotFirst, kLast, kBetween };

struct ArgumentPosition {
  const char* key;
  const char* locales;
  At at;  // where the first argument stands
};

constexpr ArgumentPosition kArgumentPositions[] = {
    // Remote files
    {"filesTitle", "ja ko zh zh-Hant", At::kFirst},
    {"filesTitle", "en de es fr pt-BR", At::kLast},
    {"filesDeleteTitle", "de ja ko", At::kFirst},
    {"filesDeleteTitle", "en es fr pt-BR zh zh-Hant", At::kBetween},
    {"filesUploadedTo", "de", At::kBetween},
    {"filesUploadedTo", "ja ko", At::kFirst},
    {"filesUploadedTo", "en es fr pt-BR zh zh-Hant", At::kLast},
    {"filesDownloadedName", "de es fr ja ko pt-BR", At::kFirst},
    {"filesDownloadedName", "en zh zh-Hant", At::kLast},
    // Terminal and messages
    {"chatSavedTo", "ja ko", At::kFirst},
    {"chatSavedTo", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"chatBroadcastSent", "ja ko", At::kFirst},
    {"chatBroadcastSent", "en de es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"meshExecGuideDownloadAction", "de ja ko", At::kFirst},
    {"meshExecGuideDownloadAction", "en es fr pt-BR zh zh-Hant", At::kNotFirst},
    {"sendCodeCooldown", "ja ko zh zh-Hant", At::kFirst},
    {"sendCodeCooldown", "en de es fr pt-BR", At::kNotFirst},
    {"meshExecGuideBody", "ja ko zh zh-Hant", At::kFirst},
    {"meshExecGuideBody", "en de es fr pt-BR", At::kNotFirst},
    {"chatRetentionPruned", "de fr pt-BR", At::kFirst},
    {"chatRetentionPruned", "en es ja ko zh zh-Hant", At::kNotFirst},
    {"chatConversationsCount", "ko", At::kBetween},
    {"chatPendingFiles", "ko zh", At::kBetween},
    {"chatPendingFiles", "en de es fr ja pt-BR zh-Hant", At::kFirst},
};

TEST(LocalePatternsTest, ArgumentPositions) {
  KeyTexts texts;
  for (const ArgumentPosition& row : kArgumentPositions) {
    const QStringList args = Args(row.key);
    for (const QString& locale : LocaleList(row.locales)) {
      const auto text = texts.Text(locale, row.key, args);
      if (!text) continue;
      const QString& arg = args.value(0);
      const bool first = text->startsWith(arg), last = text->endsWith(arg);
      const bool ok = row.at == At::kFirst      ? first
                      : row.at == At::kNotFirst ? !first
                      : row.at == At::kLast     ? last
                                                : !first && !last && text->contains(arg);
      EXPECT_TRUE(ok) << row.key << " in " << locale.toStdString() << ": " << text->toStdString();
    }
  }
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

struct Quotes {
  const char* locale;
  const char* open;
  const char* close;
};

constexpr Quotes kQuotes[] = {
    {"en", "\"", "\""},     {"ko", "\"", "\""},           {"zh", "\"", "\""},
    {"de", "„", "“"},       {"es", "«", "»"},             {"fr", "«\u00a0", "\u00a0»"},
    {"ja", "「", "」"},     {"zh-Hant", "「", "」"},      {"pt-BR", "“", "”"},
    {"pt", "“", "”"},
};

struct Quoting {
  const char* key;
  const char* quotedKey;  // parameterless; its text in the same locale is quoted
};

constexpr Quoting kQuotings[] = {
    {"filesMeshFsUnavailable", "fileSharingTitle"},
    {"filesOnlyHiddenHint", "filesMenuShowHidden"},
};

TEST(LocalePatternsTest, EachLocaleQuotesInItsOwnMarks) {
  KeyTexts texts;
  for (const Quoting& row : kQuotings) {
    for (const Quotes& q : kQuotes) {
      const auto text = texts.Text(q.locale, row.key, Args(row.key));
      const auto quoted = texts.Text(q.locale, row.quotedKey, {});
      if (!text || !quoted) continue;
      const QString expected = QString::fromUtf8(q.open) + *quoted + QString::fromUtf8(q.close);
      EXPECT_TRUE(text->contains(expected)) << row.key << " in " << q.locale << ": " << text->toStdString();
    }
  }
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

struct EnglishIn {
  const char* key;
  const char* locales;  // these show the English text; every other locale its own
};

constexpr EnglishIn kEnglishIn[] = {
    {"chatConversationsCount", "fr"},
    {"sshTerminalTab", "de es fr pt-BR"},
};

TEST(LocalePatternsTest, EnglishTextWhereALocaleKeepsIt) {
  KeyTexts texts;
  for (const EnglishIn& row : kEnglishIn) {
    const QStringList args = Args(row.key);
    const auto english = texts.Text("en", row.key, args);
    if (!english) continue;
    const std::vector<QString> same = LocaleList(row.locales);
    for (const QString& locale : AllTableLocales()) {
      if (locale == u"en") continue;
      const bool expectSame = std::find(same.begin(), same.end(), locale) != same.end();
      EXPECT_EQ(*texts.Text(locale, row.key, args) == *english, expectSame) << row.key << " in " << locale.toStdString();
    }
  }
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

struct Repeat {
  const char* key;
  const char* locales;
  const char* sameAs;      // the key whose text it shows, with the same arguments
  const char* fromLocale;  // in this locale; nullptr: in each of `locales`
};

constexpr Repeat kRepeats[] = {
    // Remote files
    {"filesPickDrive", "de fr ja ko zh-Hant", "filesTooltipPickDrive", nullptr},
    {"filesTooltipUp", "es", "filesButtonUpload", nullptr},
    // Terminal and messages
    {"chatDayToday", "zh-Hant", "chatDayToday", "zh"},
    {"chatFileReceived", "zh-Hant", "chatFileReceived", "zh"},
    {"chatFileWaiting", "zh-Hant", "chatFileWaiting", "zh"},
    {"chatRetention7", "zh-Hant", "chatRetention7", "zh"},
    {"chatRetention30", "zh-Hant", "chatRetention30", "zh"},
    {"chatRetention90", "zh-Hant", "chatRetention90", "zh"},
    {"chatFileSent", "es", "chatFileSent", "pt-BR"},
    {"sshConnecting", "es", "sshConnecting", "pt-BR"},
    {"sshReconnecting", "es", "sshReconnecting", "pt-BR"},
    {"chatSend", "es pt-BR", "filesButtonUpload", "pt-BR"},
};

// Repeats of a key that another text table holds.
constexpr Repeat kRepeatsAcrossTables[] = {
    {"filesDeleteTitle", "es fr ja ko", "removePeerDialogTitle", nullptr},
    {"chatSend", "ja zh", "detailSectionSent", nullptr},
    {"chatRetentionForever", "de ja ko zh zh-Hant", "deviceShareDurationPermanent", nullptr},
};

void ExpectRepeats(std::span<const Repeat> rows, KeyTexts& texts) {
  for (const Repeat& row : rows) {
    const QStringList args = Args(row.key);
    for (const QString& locale : LocaleList(row.locales)) {
      const auto text = texts.Text(locale, row.key, args);
      const auto repeated = texts.Text(row.fromLocale ? QString(row.fromLocale) : locale, row.sameAs, args);
      if (!text || !repeated) continue;
      EXPECT_EQ(*text, *repeated) << row.key << " in " << locale.toStdString() << " vs " << row.sameAs;
    }
  }
}

TEST(LocalePatternsTest, KeysThatRepeatAnotherText) {
  KeyTexts texts;
  ExpectRepeats(kRepeats, texts);
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

TEST(LocalePatternsTest, KeysThatRepeatATextOfAnotherTable) {
  KeyTexts texts;
  ExpectRepeats(kRepeatsAcrossTables, texts);
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

struct Verbatim {
  const char* key;
  const char* term;  // in every locale's text, in any case
};

constexpr Verbatim kVerbatims[] = {
    // Remote files
    {"filesPickDriveHint", "Windows"},
    {"filesNoDrivesReachable", "Windows"},
    {"filesNoDrivesReachable", "Velmora"},
    {"filesMeshFsUnavailable", "Velmora →"},
    // Terminal and messages
    {"sshTerminalLimit", "16"},
    {"sshPersistentSessionRequired", "Velmora"},
    {"meshExecGuideStepInstall", "Velmora"},
};

TEST(LocalePatternsTest, TermsEveryLocaleWritesAlike) {
  KeyTexts texts;
  for (const Verbatim& row : kVerbatims) {
    for (const QString& locale : AllTableLocales()) {
      const auto text = texts.Text(locale, row.key, Args(row.key));
      if (!text) continue;
      EXPECT_TRUE(text->contains(QString::fromUtf8(row.term), Qt::CaseInsensitive))
          << row.key << " in " << locale.toStdString() << ": " << text->toStdString();
    }
  }
  VELMORA_SKIP_IF_KEYS_MISSING(texts);
}

}  // namespace
}  // namespace velmora::l10n

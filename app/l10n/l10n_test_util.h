// File: app/l10n/l10n_test_util.h (tests only; header-only)
//
// Helpers of the localisation tests: the object of a table's locale tag, the
// text of a key looked up by name in the generated key list (so a test's
// table of keys can name keys of any text table), each locale's quotation
// marks, and data rows of the patterns that hold in a given set of locales:
// where an argument stands, which texts repeat another or the English one,
// and words every locale keeps.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"

namespace velmora::l10n {

// The locales the tables are written in, by their table tags.
inline constexpr std::array<const char*, 9> kTableLocales = {"en", "de", "es", "fr", "ja",
                                                             "ko", "pt-BR", "zh", "zh-Hant"};

// The tables' locale tags, and "pt".
inline const std::vector<QString>& AllTableLocales() {
  static const std::vector<QString> kTags = [] {
    std::vector<QString> tags(kTableLocales.begin(), kTableLocales.end());
    tags.push_back("pt");
    return tags;
  }();
  return kTags;
}

inline std::unique_ptr<AppLocalizations> LocalizationsFor(const QString& tag) {
  auto result = lookupAppLocalizations(*ParseLocaleTag(tag));
  EXPECT_TRUE(result.ok()) << tag.toStdString();
  return result.ok() ? std::move(*result) : nullptr;
}

inline const KeyAccessor* FindKey(std::string_view key) {
  for (const KeyAccessor& accessor : KeyAccessors()) {
    if (key == accessor.key) return &accessor;
  }
  return nullptr;
}

// Arguments for every param: ints get `number`, texts their param's name.
inline QStringList SampleArgs(const KeyAccessor& accessor, int number) {
  QStringList args;
  for (const auto& param : accessor.params) args << (param.isInt ? QString::number(number) : QString(param.name));
  return args;
}

// The key's text in `l`; a key that no table defines fails the test.
inline QString KeyText(const AppLocalizations& l, std::string_view key, const QStringList& args) {
  const KeyAccessor* accessor = FindKey(key);
  if (!accessor) {
    ADD_FAILURE() << "no text table has the key " << key;
    return {};
  }
  return accessor->call(l, args);
}

inline QString KeyText(const QString& tag, std::string_view key, const QStringList& args) {
  return KeyText(*LocalizationsFor(tag), key, args);
}

// Each locale's quotation marks around a quoted label (pt has pt-BR's).
inline const std::pair<QString, QString>& QuoteMarks(const QString& tag) {
  static const std::map<QString, std::pair<QString, QString>> kMarks = {
      {"en", {"\"", "\""}},           {"de", {"„", "“"}},        {"es", {"«", "»"}},
      {"fr", {"«\u00a0", "\u00a0»"}}, {"ja", {"「", "」"}},      {"ko", {"\"", "\""}},
      {"pt-BR", {"“", "”"}},          {"pt", {"“", "”"}},        {"zh", {"\"", "\""}},
      {"zh-Hant", {"「", "」"}}};
  return kMarks.at(tag);
}

inline QString Quoted(const QString& tag, const QString& label) {
  const auto& [open, close] = QuoteMarks(tag);
  return open + label + close;
}

}  // namespace velmora::l10n

namespace velmora::l10n::locale_patterns {

// One object per table locale, keyed by tag.
inline const std::map<QString, std::unique_ptr<AppLocalizations>>& AllTableTexts() {
  static const auto* texts = [] {
    auto* m = new std::map<QString, std::unique_ptr<AppLocalizations>>;
    for (const char* tag : kTableLocales) (*m)[tag] = LocalizationsFor(tag);
    return m;
  }();
  return *texts;
}

enum class ArgPlace { kFirst, kMiddle, kLast, kAbsent };

inline std::ostream& operator<<(std::ostream& os, ArgPlace p) {
  static const char* const kNames[] = {"first", "middle", "last", "absent"};
  return os << kNames[int(p)];
}

// Where `arg` stands in `text`: at its start, at its end, or with text on
// both sides. A text that is the argument alone counts as first.
inline ArgPlace PlaceOf(const QString& text, const QString& arg) {
  const qsizetype at = text.indexOf(arg);
  if (at < 0) return ArgPlace::kAbsent;
  if (at == 0) return ArgPlace::kFirst;
  return at + arg.size() == text.size() ? ArgPlace::kLast : ArgPlace::kMiddle;
}

// A marker no table text contains, so it is found only where inserted.
inline const QString kArgMarker = QStringLiteral("Zq7Arg");
inline const QString kOtherMarker = QStringLiteral("Wv3Arg");
inline constexpr int kIntMarker = 90817;

using Text = QString (*)(const AppLocalizations&);
using Locales = std::set<QString>;

// A key's argument stands at `usual` in English and in every locale that
// `except` does not name; it is inserted once and unchanged.
struct PlaceRow {
  const char* key;
  Text text;
  QString arg;
  ArgPlace usual;
  std::map<QString, ArgPlace> except = {};
};

inline void ExpectPlaces(const PlaceRow& row) {
  for (const auto& [tag, texts] : AllTableTexts()) {
    const QString text = row.text(*texts);
    const auto it = row.except.find(tag);
    const ArgPlace want = it == row.except.end() ? row.usual : it->second;
    EXPECT_EQ(PlaceOf(text, row.arg), want) << row.key << " in " << tag.toStdString() << ": " << text.toStdString();
    EXPECT_EQ(text.count(row.arg), 1) << row.key << " in " << tag.toStdString();
  }
}

// Two texts of one locale read the same exactly in `same` and differ in
// every other table locale.
struct SameRow {
  const char* what;
  Text a;
  Text b;
  Locales same;
};

inline void ExpectSame(const SameRow& row) {
  for (const auto& [tag, texts] : AllTableTexts()) {
    const QString a = row.a(*texts);
    const QString b = row.b(*texts);
    if (row.same.count(tag)) {
      EXPECT_EQ(a.toStdString(), b.toStdString()) << row.what << " in " << tag.toStdString();
    } else {
      EXPECT_NE(a.toStdString(), b.toStdString()) << row.what << " in " << tag.toStdString();
    }
  }
}

// A text equals the English one exactly in `english` and differs from it in
// every other locale.
struct EnglishRow {
  const char* key;
  Text text;
  Locales english;
};

inline void ExpectEnglishIn(const EnglishRow& row) {
  const auto& all = AllTableTexts();
  const QString en = row.text(*all.at("en"));
  for (const auto& [tag, texts] : all) {
    if (tag == "en") continue;
    const QString text = row.text(*texts);
    if (row.english.count(tag)) {
      EXPECT_EQ(text.toStdString(), en.toStdString()) << row.key << " in " << tag.toStdString();
    } else {
      EXPECT_NE(text.toStdString(), en.toStdString()) << row.key << " in " << tag.toStdString();
    }
  }
}

// Locales that show the English text of the long texts and keep their own
// translations for everything around them.
inline const Locales kEnglishInSix = {"de", "es", "fr", "ja", "ko", "pt-BR"};

// Every table locale except those named.
inline Locales AllLocalesBut(const Locales& but) {
  Locales out;
  for (const char* tag : kTableLocales) {
    if (!but.count(tag)) out.insert(tag);
  }
  return out;
}

// Words that every locale writes as they are: terms, names and digits.
struct KeepsRow {
  const char* key;
  Text text;
  QStringList kept;
};

inline void ExpectKept(const KeepsRow& row) {
  for (const auto& [tag, texts] : AllTableTexts()) {
    const QString text = row.text(*texts);
    for (const QString& word : row.kept) {
      EXPECT_TRUE(text.contains(word)) << row.key << " in " << tag.toStdString() << " lacks " << word.toStdString()
                                       << ": " << text.toStdString();
    }
  }
}

}  // namespace velmora::l10n::locale_patterns

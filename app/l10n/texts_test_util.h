// File: app/l10n/texts_test_util.h (tests only; header-only so no test code
// enters the library)
//
// The objects of the nine table locales, and checks of a property that must
// hold in exactly a given set of locales: the locale patterns of the text
// tables are data rows over these.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/l10n/l10n_test_util.h"

namespace velmora::l10n::testutil {

// The locale tags the tables write, in table order; "pt" is checked with
// them, since it reads as pt-BR in everything.
inline const std::vector<QString>& TableTags() {
  static const std::vector<QString> kTags = {"en", "de", "es", "fr", "ja", "ko", "pt-BR", "zh", "zh-Hant"};
  return kTags;
}

// The object of a table tag, made once.
inline const AppLocalizations& TextsOf(const QString& tag) {
  static auto* objects = new std::map<QString, std::unique_ptr<AppLocalizations>>();
  std::unique_ptr<AppLocalizations>& texts = (*objects)[tag];
  if (!texts) texts = LocalizationsFor(tag);
  return *texts;
}

// Every table tag but the ones named.
inline std::set<QString> AllBut(const std::set<QString>& excluded) {
  std::set<QString> tags;
  for (const QString& tag : TableTags()) {
    if (!excluded.count(tag)) tags.insert(tag);
  }
  return tags;
}

inline std::set<QString> AllLocales() { return AllBut({}); }

using TextOf = std::function<QString(const AppLocalizations&)>;
using Holds = std::function<bool(const AppLocalizations&)>;

// A text of a locale's object: VELMORA_TEXT(deskFileSkipped(3)).
#define VELMORA_TEXT(call) [](const AppLocalizations& l) { return l.call; }

// A property of a locale's texts that holds in exactly the locales listed.
struct PatternRow {
  const char* what;
  Holds holds;
  std::set<QString> where;
};

// Whether a row's property should hold in `tag`; pt goes with pt-BR.
inline bool ExpectedIn(const std::set<QString>& where, const QString& tag) {
  return where.count(tag == "pt" ? QStringLiteral("pt-BR") : tag) == 1;
}

inline void ExpectRows(const std::vector<PatternRow>& rows) {
  for (const PatternRow& row : rows) {
    for (const QString& tag : AllTableLocales()) {
      EXPECT_EQ(row.holds(TextsOf(tag)), ExpectedIn(row.where, tag)) << row.what << " in " << qPrintable(tag);
    }
  }
}

// A key of another area whose text this area's key repeats. The other key is
// named, not called, so its rows wait for its table: until then the test
// reports itself skipped, naming the keys.
struct OtherAreaRow {
  const char* what;
  TextOf text;
  const char* otherKey;
  QStringList otherArgs;
  std::set<QString> where;
};

inline void ExpectOtherAreaRows(const std::vector<OtherAreaRow>& rows) {
  KeyTexts others;
  for (const OtherAreaRow& row : rows) {
    for (const QString& tag : AllTableLocales()) {
      const std::optional<QString> other = others.Text(TextsOf(tag), row.otherKey, row.otherArgs);
      if (!other) break;
      EXPECT_EQ(row.text(TextsOf(tag)) == *other, ExpectedIn(row.where, tag)) << row.what << " in " << qPrintable(tag);
    }
  }
  VELMORA_SKIP_IF_KEYS_MISSING(others);
}

// The locale's text equals the English one.
inline Holds IsEnglish(TextOf text) {
  return [text](const AppLocalizations& l) { return text(l) == text(TextsOf("en")); };
}

// The locale's text of one key equals its text of another.
inline Holds Repeats(TextOf text, TextOf repeated) {
  return [text, repeated](const AppLocalizations& l) { return text(l) == repeated(l); };
}

inline Holds Contains(TextOf text, QString term) {
  return [text, term](const AppLocalizations& l) { return text(l).contains(term); };
}

// The text begins with `argument`: nothing but quotation marks, blanks and
// punctuation before it.
inline Holds Leads(TextOf text, QString argument) {
  return [text, argument](const AppLocalizations& l) {
    const QString s = text(l);
    const qsizetype at = s.indexOf(argument);
    if (at < 0) return false;
    for (qsizetype i = 0; i < at; ++i) {
      if (s[i].isLetterOrNumber()) return false;
    }
    return true;
  };
}

// Quotation marks by locale: the opening and the closing piece around a
// quoted argument, blanks included where the locale sets them inside.
using QuoteMarks = std::map<QString, std::pair<QString, QString>>;

// `text` shows `argument` inside each locale's own marks.
inline void ExpectQuoted(const char* what, const TextOf& text, const QString& argument, const QuoteMarks& marks) {
  for (const QString& tag : TableTags()) {
    const auto& [open, close] = marks.at(tag);
    const QString s = text(TextsOf(tag));
    EXPECT_TRUE(s.contains(open + argument + close)) << what << " in " << qPrintable(tag) << ": " << qPrintable(s);
  }
}

// A text that one locale shares with another.
struct SharedRow {
  const char* what;
  TextOf text;
  QString locale;
  QString sharedWith;
};

inline void ExpectShared(const std::vector<SharedRow>& rows) {
  for (const SharedRow& row : rows) {
    EXPECT_EQ(row.text(TextsOf(row.locale)).toStdString(), row.text(TextsOf(row.sharedWith)).toStdString())
        << row.what << ": " << qPrintable(row.locale) << " has the text of " << qPrintable(row.sharedWith);
  }
}

}  // namespace velmora::l10n::testutil

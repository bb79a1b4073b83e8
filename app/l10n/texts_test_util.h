// File: app/l10n/texts_test_util.h (tests only; header-only so no test code
// enters the library)
//
// The objects of the nine table locales, and checks of a property that must
// hold in exactly a given set of locales: the locale patterns of the text
// tables are data rows over these.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"

namespace velmora::l10n::testutil {

// The locales a table writes, by localeName, in table order.
inline const std::vector<QString>& TableLocaleNames() {
  static const std::vector<QString> kNames = {"en", "de", "es", "fr", "ja", "ko", "pt_BR", "zh", "zh_Hant"};
  return kNames;
}

// The object of a locale named as localeName() names it ("pt_BR"), made once.
inline const AppLocalizations& TextsOf(const QString& localeName) {
  static auto* objects = new std::map<QString, std::unique_ptr<AppLocalizations>>();
  auto it = objects->find(localeName);
  if (it == objects->end()) {
    auto looked_up = lookupAppLocalizations(ParseLocaleTag(localeName).value_or(AppLocale{"none", {}, {}}));
    if (!looked_up.ok()) {
      ADD_FAILURE() << "no texts for " << qPrintable(localeName) << "; English instead";
      looked_up = lookupAppLocalizations(AppLocale{"en", {}, {}});
    }
    it = objects->emplace(localeName, std::move(looked_up).value()).first;
  }
  return *it->second;
}

// Every table locale but the ones named.
inline std::set<QString> AllBut(const std::set<QString>& excluded) {
  std::set<QString> locales;
  for (const QString& name : TableLocaleNames()) {
    if (!excluded.count(name)) locales.insert(name);
  }
  return locales;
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

inline void ExpectRows(const std::vector<PatternRow>& rows) {
  for (const PatternRow& row : rows) {
    for (const QString& name : TableLocaleNames()) {
      EXPECT_EQ(row.holds(TextsOf(name)), row.where.count(name) == 1) << row.what << " in " << qPrintable(name);
    }
  }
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
  for (const QString& name : TableLocaleNames()) {
    const auto& [open, close] = marks.at(name);
    const QString s = text(TextsOf(name));
    EXPECT_TRUE(s.contains(open + argument + close)) << what << " in " << qPrintable(name) << ": " << qPrintable(s);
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

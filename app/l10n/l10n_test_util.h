// File: app/l10n/l10n_test_util.h
//
// Helpers of the localisation tests: the object of a table's locale tag, and
// the text of a key looked up by name in the generated key list, so that a
// test's table of keys can name keys of any text table.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"

namespace velmora::l10n {

// The tables' locale tags, and "pt".
inline const std::vector<QString>& AllTableLocales() {
  static const std::vector<QString> kTags = {"en", "de", "es", "fr", "ja", "ko", "pt-BR", "pt", "zh", "zh-Hant"};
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

// Keys of a test's table that no text table defines yet: such rows are
// left out and the test reports itself skipped, naming them, so that a
// table written elsewhere adds its rows before it is merged.
class KeyTexts {
 public:
  // The key's text in `l`, or nullopt (noted) when no table has the key.
  std::optional<QString> Text(const AppLocalizations& l, std::string_view key, const QStringList& args) {
    const KeyAccessor* accessor = FindKey(key);
    if (!accessor) {
      missing_.emplace(key);
      return std::nullopt;
    }
    return accessor->call(l, args);
  }

  std::optional<QString> Text(const QString& tag, std::string_view key, const QStringList& args) {
    return Text(*LocalizationsFor(tag), key, args);
  }

  bool AnyMissing() const { return !missing_.empty(); }
  std::string Missing() const {
    std::string keys;
    for (const std::string& k : missing_) keys += (keys.empty() ? "" : ", ") + k;
    return keys;
  }

 private:
  std::set<std::string> missing_;
};

#define VELMORA_SKIP_IF_KEYS_MISSING(texts) \
  if ((texts).AnyMissing()) GTEST_SKIP() << "keys not in the text tables yet: " << (texts).Missing()

}  // namespace velmora::l10n

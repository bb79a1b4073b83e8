// File: app/state/locale_controller.h
//
// `LocaleController`: the user's language, one of the supported locale tags
// stored as "velmora.localeTag", or none to follow the system. A change
// notifier; GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/l10n/locale_support.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"

namespace velmora::state {

class LocaleController final : public util::ChangeNotifier {
 public:
  // Keeps the stored tag only when it is exactly one of the supported tags.
  static std::unique_ptr<LocaleController> load(std::shared_ptr<util::PrefStore> store);

  const std::optional<QString>& tag() const { return tag_; }
  // The locale of the tag; none follows the system.
  std::optional<l10n::AppLocale> locale() const { return l10n::localeFromTag(tag_); }

  // Stores the locale's supported tag (none: removes the key) and only then
  // changes and notifies; an unsupported locale is ignored, and a failed
  // write changes nothing here.
  util::Pending<util::Unit> setLocale(const std::optional<l10n::AppLocale>& locale);

 private:
  LocaleController(std::shared_ptr<util::PrefStore> store, std::optional<QString> tag)
      : store_(std::move(store)), tag_(std::move(tag)) {}

  std::shared_ptr<util::PrefStore> store_;
  std::optional<QString> tag_;
  QObject alive_;
};

}  // namespace velmora::state

/*
 * Loads the stored language tag, dropping one that is not supported, and writes changes back. The
 * tag in memory follows the store: it changes, and listeners hear of it, only once the write has
 * succeeded.
 */
#include "app/state/locale_controller.h"

#include <algorithm>

namespace velmora::state {
namespace {

constexpr char kLocaleTagKey[] = "velmora.localeTag";

}  // namespace

std::unique_ptr<LocaleController> LocaleController::load(std::shared_ptr<util::PrefStore> store) {
  std::optional<QString> tag;
  if (const auto stored = store->GetString(kLocaleTagKey)) {
    const QString text = QString::fromStdString(*stored);
    const auto& tags = l10n::supportedLocaleTags();
    if (std::find(tags.begin(), tags.end(), text) != tags.end()) tag = text;
  }
  return std::unique_ptr<LocaleController>(new LocaleController(std::move(store), std::move(tag)));
}

util::Pending<util::Unit> LocaleController::setLocale(const std::optional<l10n::AppLocale>& locale) {
  std::optional<QString> next;
  if (locale) {
    next = l10n::canonicalLocaleTag(*locale);
    // Must return here: an empty next means "follow the system" below, so an unsupported locale
    // would otherwise remove the stored tag.
    if (!next) return util::Pending<util::Unit>::Ready(util::Unit());
  }
  if (next == tag_) return util::Pending<util::Unit>::Ready(util::Unit());
  const auto write = next ? store_->Set(kLocaleTagKey, next->toStdString()) : store_->Remove(kLocaleTagKey);
  return write.Then(&alive_, [this, next](const halvern::Result<util::Unit>& written) {
    if (written.ok()) {
      tag_ = next;
      NotifyListeners();
    }
    return written;
  });
}

}  // namespace velmora::state

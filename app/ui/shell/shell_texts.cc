/*
 * Looks up the translations around a widget and otherwise returns one English set, made on first
 * need and kept until the process ends, so that reference stays valid.
 */
#include "app/ui/shell/shell_texts.h"

#include <memory>
#include <optional>

#include "app/l10n/window_localizations.h"

namespace velmora::shell {

const l10n::AppLocalizations& TextsOf(const QWidget* widget) {
  if (const l10n::AppLocalizations* t = widget ? l10n::AppLocalizations::of(widget) : nullptr) return *t;
  static const std::shared_ptr<const l10n::AppLocalizations> english =
      l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
  return *english;
}

}  // namespace velmora::shell

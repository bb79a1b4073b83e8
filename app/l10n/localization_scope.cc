#include "app/l10n/localization_scope.h"

#include <QWidget>

namespace velmora::l10n {

LocalizationScope::LocalizationScope(QWidget* root) : QObject(root) {}

void LocalizationScope::Install(QWidget* root, std::shared_ptr<const AppLocalizations> localizations) {
  LocalizationScope* scope = On(root);
  if (!scope) scope = new LocalizationScope(root);  // owned by root
  scope->localizations_ = std::move(localizations);
}

LocalizationScope* LocalizationScope::On(const QWidget* widget) {
  return widget->findChild<LocalizationScope*>(QString(), Qt::FindDirectChildrenOnly);
}

const AppLocalizations* AppLocalizations::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (const LocalizationScope* scope = LocalizationScope::On(w)) return scope->localizations();
  }
  return nullptr;
}

}  // namespace velmora::l10n

/*
 * Keeps a copy of the account state on a direct child object of the host widget; publishing again
 * refills that child and signals it, and a lookup climbs from a widget to the nearest holder.
 */
#include "app/ui/shell/auth_scope.h"

#include <utility>

namespace velmora::shell {

void AuthScope::Publish(QWidget* host, VelmoraAuth auth) {
  auto* scope = host->findChild<AuthScope*>(QString(), Qt::FindDirectChildrenOnly);
  if (scope == nullptr) scope = new AuthScope(host);
  scope->auth_ = std::move(auth);
  emit scope->changed();
}

const VelmoraAuth* AuthScope::Of(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* scope = w->findChild<AuthScope*>(QString(), Qt::FindDirectChildrenOnly)) return &scope->auth_;
  }
  return nullptr;
}

}  // namespace velmora::shell

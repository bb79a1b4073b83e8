/*
 * Hangs the current account on a widget as a child AuthScope, which widgets below find by looking
 * upwards. Publish replaces the held account and emits `changed` when something shown differs.
 * FollowAuthScope moves a widget's subscription from one scope to another.
 */
#include "app/ui/account/account_scope.h"

#include <utility>

#include "app/ui/kit/find_scope.h"

namespace velmora::ui {
namespace {

bool SameUser(const std::optional<services::AuthUser>& a, const std::optional<services::AuthUser>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->id == b->id && a->email == b->email && a->isGuest == b->isGuest && a->createdAt == b->createdAt;
}

// Leaves out the operations, as std::function values cannot be compared; new ones replace the old
// silently.
bool SameShown(const VelmoraAuth& a, const VelmoraAuth& b) {
  return SameUser(a.user, b.user) && a.signedIn == b.signedIn && a.isGuest == b.isGuest && a.errorText == b.errorText;
}

}  // namespace

std::optional<VelmoraAuth> VelmoraAuth::maybeOf(const QWidget* widget) {
  const VelmoraAuth* auth = AuthScope::Of(widget);
  if (auth == nullptr) return std::nullopt;
  return *auth;
}

void AuthScope::Publish(QWidget* host, VelmoraAuth auth) {
  // Direct children only, or a scope published deeper inside `host` would be overwritten.
  auto* scope = host->findChild<AuthScope*>(QString(), Qt::FindDirectChildrenOnly);
  const bool fresh = scope == nullptr;
  if (fresh) scope = new AuthScope(host);
  // Compared before the move, emitted after it, so listeners read the new account.
  const bool differs = fresh || !SameShown(scope->auth_, auth);
  scope->auth_ = std::move(auth);
  if (differs) emit scope->changed();
}

AuthScope* AuthScope::Find(const QWidget* widget) { return kit::FindScope<AuthScope>(widget); }

const VelmoraAuth* AuthScope::Of(const QWidget* widget) {
  const AuthScope* scope = Find(widget);
  return scope == nullptr ? nullptr : &scope->auth_;
}

void FollowAuthScope(QWidget* widget, QPointer<AuthScope>& followed, std::function<void()> onChanged) {
  FollowAuthScope(AuthScope::Find(widget), widget, followed, std::move(onChanged));
}

void FollowAuthScope(AuthScope* scope, QWidget* context, QPointer<AuthScope>& followed,
                     std::function<void()> onChanged) {
  // Still the same scope: the earlier callback stays and this one is dropped.
  if (scope == followed) return;
  if (followed) QObject::disconnect(followed, nullptr, context, nullptr);
  followed = scope;
  if (scope) QObject::connect(scope, &AuthScope::changed, context, std::move(onChanged));
}

}  // namespace velmora::ui

// File: app/ui/account/account_scope.h
//
// The account as every screen below the sign-in gate sees it: the user,
// whether the app has a service identity, whether it is a guest's, why the
// last bootstrap failed, and the gate's four operations. The gate publishes
// it on its own widget; a screen reads it with `VelmoraAuth::maybeOf` and
// follows `AuthScope::changed`, which fires only when the user, a flag or
// the error text is a different value. Screens never change the session
// themselves: they go through the operations.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/services/auth_service.h"
#include "app/util/pending.h"

namespace velmora::ui {

struct VelmoraAuth {
  std::optional<services::AuthUser> user;
  bool signedIn = false;
  bool isGuest = false;
  std::optional<std::string> errorText;
  // Completes when the login page has closed; `registerForm` opens it on
  // its registration form.
  std::function<util::Pending<util::Unit>(bool registerForm)> signIn;
  std::function<util::Pending<util::Unit>()> signOut;
  std::function<util::Pending<util::Unit>()> deleteAccount;
  std::function<util::Pending<util::Unit>()> refresh;

  // The account of the nearest scope at or above `widget`; none outside
  // every gate, where screens offer no sign-in.
  static std::optional<VelmoraAuth> maybeOf(const QWidget* widget);
};

class AuthScope final : public QObject {
  Q_OBJECT

 public:
  // Sets, or replaces, the account published on `host`; `changed` fires
  // when the shown values differ from the ones held.
  static void Publish(QWidget* host, VelmoraAuth auth);
  // The nearest scope at or above `widget`, or nullptr.
  static AuthScope* Find(const QWidget* widget);
  // The nearest account at or above `widget`; nullptr outside any gate.
  static const VelmoraAuth* Of(const QWidget* widget);

  const VelmoraAuth& auth() const { return auth_; }

 signals:
  void changed();

 private:
  explicit AuthScope(QWidget* host) : QObject(host) {}
  VelmoraAuth auth_;
};

// Points `followed` at the scope now above `widget` and runs `onChanged`
// (with `widget` as context) on each of its changes; a widget calls it when
// shown, since it may have moved under another gate.
void FollowAuthScope(QWidget* widget, QPointer<AuthScope>& followed, std::function<void()> onChanged);
// The same for a scope found earlier (or none), with `context` as the context.
void FollowAuthScope(AuthScope* scope, QWidget* context, QPointer<AuthScope>& followed,
                     std::function<void()> onChanged);

}  // namespace velmora::ui

// File: app/ui/shell/auth_scope.h
//
// `VelmoraAuth`: the account as every screen below the sign-in gate sees
// it: the user, whether the app has a service identity, whether it is a
// guest's, why the last bootstrap failed, and the gate's four operations.
// The gate publishes it on its own widget; `AuthScope::Of` finds it from
// any widget below. Screens never change the session themselves.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/services/auth_service.h"
#include "app/util/pending.h"

namespace velmora::shell {

struct VelmoraAuth {
  std::optional<services::AuthUser> user;
  bool signedIn = false;
  bool isGuest = false;
  std::optional<std::string> errorText;
  std::function<util::Pending<util::Unit>(bool registerForm)> signIn;
  std::function<util::Pending<util::Unit>()> signOut;
  std::function<util::Pending<util::Unit>()> deleteAccount;
  std::function<util::Pending<util::Unit>()> refresh;
};

class AuthScope final : public QObject {
  Q_OBJECT

 public:
  // Sets, or replaces, the account published on `host`.
  static void Publish(QWidget* host, VelmoraAuth auth);
  // The nearest account at or above `widget`; nullptr outside any gate.
  static const VelmoraAuth* Of(const QWidget* widget);

 signals:
  void changed();

 private:
  explicit AuthScope(QWidget* host) : QObject(host) {}
  VelmoraAuth auth_;
};

}  // namespace velmora::shell

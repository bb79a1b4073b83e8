// File: app/ui/account/user_page.h
//
// `UserPage`: which account this device uses, and for a guest or a device
// without a session an invitation to sign in or create an account. It holds
// no data: it shows the account scope above it as it is now, and follows it
// while open. The account menu pushes it on the window's page stack, beside
// the gate that publishes the scope: the page shows the scope above the
// widget that opened it.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/l10n/app_localizations.h"
#include "app/ui/account/account_scope.h"

class QVBoxLayout;

namespace velmora::ui {

class UserPage final : public QWidget {
  Q_OBJECT

 public:
  // The page shows the scope above `openedFrom` as it is now (the opener
  // may go while the page is open), else the one above the page itself.
  explicit UserPage(const l10n::AppLocalizations& texts, QWidget* openedFrom = nullptr, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Render();
  AuthScope* Scope() const;
  QWidget* NewIdentityCard(const VelmoraAuth& auth);
  QWidget* NewGuestPrompt(const VelmoraAuth& auth);

  const l10n::AppLocalizations& texts_;
  QVBoxLayout* body_;
  QPointer<AuthScope> openerScope_;
  QPointer<AuthScope> followed_;
};

}  // namespace velmora::ui

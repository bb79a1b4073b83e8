// File: app/ui/account/account_avatar.h
//
// The round avatar of the account menu and the title texts that the menu's
// header and the account page show for an account.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/ui/account/account_scope.h"

namespace velmora::ui {

enum class AccountVisualState { kSignedIn, kGuest, kUnauthed };

// The first user-perceived character of `name` in upper case; "?" for an
// empty name. The name is not trimmed.
QString InitialOf(const QString& name);

// The guest test of the header and the page: the scope's flag, or else the
// user's.
bool ShowsAsGuest(const VelmoraAuth& auth);

// The title and subtitle of an account: no account, a guest, or a signed-in
// user (whose subtitle is `signedInSubtitle`, none on the account page).
struct IdentityTexts {
  QString title;
  std::optional<QString> subtitle;
};
IdentityTexts IdentityOf(const VelmoraAuth& auth, const l10n::AppLocalizations& texts,
                         const std::optional<QString>& signedInSubtitle);

// A circle of 32 pixels (28 when compact): the device name's initial on the
// brand gradient when signed in, "?" for a guest, a cloud-off mark in amber
// without a session. Screen readers hear the device name only when signed
// in, else "Account menu".
class AccountAvatar final : public QWidget {
  Q_OBJECT

 public:
  AccountAvatar(bool compact, QWidget* parent = nullptr);
  void Show(AccountVisualState state, const QString& deviceName, const QString& menuLabel);
  AccountVisualState state() const { return state_; }
  QString shownText() const;
  QSize sizeHint() const override { return QSize(size_, size_); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  AccountVisualState state_ = AccountVisualState::kUnauthed;
  QString name_;
};

}  // namespace velmora::ui

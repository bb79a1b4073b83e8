// File: app/ui/account/account_menu.h
//
// `AccountMenuButton`: the avatar that shows which account this device
// uses and opens the account menu: a popover above the button in windows
// at least 520 wide, a bottom sheet in narrower ones. Every action goes
// through the account scope (sign in, register, retry, sign out, delete);
// the account page and the change-password dialog open from here. Sign-out
// and deletion ask first, and only a confirmation acts.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/services/auth_service.h"
#include "app/ui/account/account_avatar.h"
#include "app/ui/account/account_scope.h"
#include "app/ui/kit/icons.h"
#include "app/util/pending.h"

namespace velmora::ui {

enum class AccountMenuAction { kAccountPage, kSignInExisting, kRegister, kRetry, kSignOut, kChangePassword, kDeleteAccount };

// One menu row, or a divider (with 6 pixels of space above when `gap`).
struct MenuItemSpec {
  std::optional<AccountMenuAction> action;
  kit::Icon icon = kit::Icon::kPerson;
  QString label;
  std::optional<QString> subtitle;  // the sheet's second line
  bool destructive = false;
  bool divider = false;
  bool gap = false;
};

// The popover's rows and the sheet's, for the account the scope shows.
std::vector<MenuItemSpec> PopoverItemsFor(const VelmoraAuth& auth, const l10n::AppLocalizations& texts);
std::vector<MenuItemSpec> SheetItemsFor(const VelmoraAuth& auth, const l10n::AppLocalizations& texts);

// A result that counts once, whichever way of closing comes first.
template <typename T>
class PopoverCompleter {
 public:
  void complete(std::optional<T> value) {
    if (completed_) return;
    completed_ = true;
    complete_(std::move(value));
  }
  util::Pending<std::optional<T>> pending() const { return complete_.pending(); }

 private:
  bool completed_ = false;
  util::Completer<std::optional<T>> complete_;
};

struct AccountMenuDeps {
  services::AuthService& auth;  // for the change-password dialog
  const l10n::AppLocalizations& texts;
  std::function<QString()> deviceName;
};

class AccountMenuButton final : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int kPopoverMinWidth = 520;

  // `label`, when given, sits right of the avatar.
  AccountMenuButton(AccountMenuDeps deps, bool compact, QWidget* label = nullptr, QWidget* parent = nullptr);
  ~AccountMenuButton() override;

  AccountAvatar* avatar() const { return avatar_; }
  // The popover while shown, and the backdrop that closes it.
  QWidget* popover() const { return popover_; }
  QWidget* backdrop() const { return backdrop_; }
  void Open();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();
  AccountVisualState ButtonState(const std::optional<VelmoraAuth>& auth) const;
  void OpenPopover(const VelmoraAuth& auth);
  void OpenSheet(const VelmoraAuth& auth);
  void RunAction(AccountMenuAction action, const VelmoraAuth& opened);
  void ConfirmAndSignOut();
  void ConfirmAndDeleteAccount(const VelmoraAuth& opened);
  void ShowChangePasswordDialog();

  AccountMenuDeps d_;
  AccountAvatar* avatar_;
  QPointer<AuthScope> followed_;
  QPointer<QWidget> backdrop_;
  QPointer<QWidget> popover_;
};

// The header of the menu: the avatar, the account's title and subtitle.
QWidget* NewAccountMenuHeader(const VelmoraAuth& auth, const l10n::AppLocalizations& texts, const QString& deviceName);

}  // namespace velmora::ui

/*
 * Builds the account menu from lists of row specs and carries out the row the user picks. Opening
 * reads the account from the scope once, and that copy decides the rows and travels with the menu
 * until it closes. The popover reports its choice through a shared completer and the sheet through
 * its close value, and both end in RunAction. Sign-out, deletion and the password change then go
 * on asynchronously, each in a dialog. The button's own avatar is refreshed separately, when it is
 * shown or the scope reports a change.
 */
#include "app/ui/account/account_menu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/account/change_password_dialog.h"
#include "app/ui/account/user_page.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/overlay_layer.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::ui {
namespace {

using Action = AccountMenuAction;

constexpr QRgb kDestructiveRed = 0xFFDC2626;
constexpr auto kPersonOutline = static_cast<kit::Icon>(0xe7ff);
constexpr auto kLogout = static_cast<kit::Icon>(0xe9ba);
constexpr auto kPassword = static_cast<kit::Icon>(0xf042);
constexpr auto kDeleteForever = static_cast<kit::Icon>(0xe92b);
constexpr auto kLoginIcon = static_cast<kit::Icon>(0xea77);
constexpr auto kPersonAdd = static_cast<kit::Icon>(0xe7fe);
constexpr auto kRefresh = static_cast<kit::Icon>(0xe5d5);

const MenuItemSpec kDivider{.divider = true};
const MenuItemSpec kGapDivider{.divider = true, .gap = true};

const char* ActionName(Action a) {
  switch (a) {
    case Action::kAccountPage:
      return "accountPage";
    case Action::kSignInExisting:
      return "signInExisting";
    case Action::kRegister:
      return "register";
    case Action::kRetry:
      return "retry";
    case Action::kSignOut:
      return "signOut";
    case Action::kChangePassword:
      return "changePassword";
    case Action::kDeleteAccount:
      return "deleteAccount";
  }
  return "";
}

// The guest test comes first, in the order SheetItemsFor uses; ButtonState tests the session
// first.
AccountVisualState HeaderState(const VelmoraAuth& auth) {
  if (ShowsAsGuest(auth)) return AccountVisualState::kGuest;
  return auth.signedIn ? AccountVisualState::kSignedIn : AccountVisualState::kUnauthed;
}

// A full-width row of the menu; clicking it reports its action.
QPushButton* NewMenuRow(const MenuItemSpec& item, const std::function<void(Action)>& chosen) {
  const kit::TextTheme text = kit::AppTextTheme();
  const QColor ink = item.destructive ? QColor(kDestructiveRed) : QColor(kit::CurrentRoles().onSurface);
  auto* row = new QPushButton;
  // The action must be set here and in the click handler below. Dividers have none, and
  // AddMenuRows handles them before it gets to this function.
  row->setObjectName(QStringLiteral("accountMenu.") + ActionName(*item.action));
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 12, 16, 12);
  line->setSpacing(12);
  auto* icon = new QLabel;
  icon->setPixmap(kit::IconPixmap(item.icon, ink, 18));
  line->addWidget(icon, 0, item.subtitle ? Qt::AlignTop : Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont labelFont = *text.bodyMedium;
  labelFont.setWeight(QFont::Medium);
  QLabel* label = kit::NewTextLabel(item.label, labelFont, kit::kOnSurface);
  // NewTextLabel was given the normal text role, so the red has to be set on the label itself; the
  // icon already got it through ink.
  if (item.destructive) label->setStyleSheet(QStringLiteral("color: %1").arg(ink.name()));
  column->addWidget(label);
  if (item.subtitle) {
    QLabel* subtitle = kit::NewTextLabel(*item.subtitle, *text.bodySmall, kit::kOnSurfaceVariant);
    subtitle->setWordWrap(true);  // a narrow window's sheet, in a longer language
    column->addWidget(subtitle);
  }
  line->addLayout(column, 1);
  // A QPushButton takes its size hint from its own text and icon, both empty here, not from a
  // layout placed in it. Without this minimum the row could be squeezed below its contents.
  row->setMinimumHeight(line->sizeHint().height());
  // Both the callback and the action are captured by value, because the list of specs is a
  // temporary that is gone long before a click.
  QObject::connect(row, &QPushButton::clicked, row, [chosen, action = *item.action] { chosen(action); });
  return row;
}

// The rows of `items`, each reporting through `chosen`.
void AddMenuRows(QVBoxLayout* column, const std::vector<MenuItemSpec>& items,
                 const std::function<void(Action)>& chosen) {
  for (const MenuItemSpec& item : items) {
    if (item.divider) {
      if (item.gap) column->addSpacing(6);
      auto* line = new QFrame;
      line->setProperty(kit::kRoleProperty, "divider");
      line->setFixedHeight(1);
      column->addWidget(line);
      continue;
    }
    column->addWidget(NewMenuRow(item, chosen));
  }
}

// The popover's full-window layer: a tap on it closes the menu.
class PopoverBackdrop final : public QWidget {
 public:
  // The callback holds whatever closing needs, so the backdrop knows nothing of the button.
  explicit PopoverBackdrop(std::function<void()> tapped) : tapped_(std::move(tapped)) {
    setObjectName("accountMenu.backdrop");
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    tapped_();
  }

 private:
  std::function<void()> tapped_;
};

}  // namespace

std::vector<MenuItemSpec> PopoverItemsFor(const VelmoraAuth& auth, const l10n::AppLocalizations& t) {
  // The session is tested first, so a guest flag without a session gets the retry list and no
  // sign-out row.
  if (!auth.signedIn) {
    return {{Action::kRetry, kRefresh, t.actionRetry()},
            {Action::kSignInExisting, kLoginIcon, t.loginHeadingSignIn()},
            {Action::kRegister, kPersonAdd, t.loginSubmitRegister()}};
  }
  if (ShowsAsGuest(auth)) {
    return {{Action::kSignInExisting, kLoginIcon, t.loginHeadingSignIn()},
            {Action::kRegister, kPersonAdd, t.loginSubmitRegister()},
            kDivider,
            {Action::kSignOut, kLogout, t.accountSignOutTitle()}};
  }
  // Reached only by a signed-in user who is not a guest; only this list offers the account page,
  // the password change and deletion. In the last row nullopt fills the subtitle's place so that
  // true lands on destructive.
  return {{Action::kAccountPage, kPersonOutline, t.accountPageEntry()},
          kDivider,
          {Action::kSignOut, kLogout, t.accountSignOutTitle()},
          {Action::kChangePassword, kPassword, t.changePasswordTitle()},
          kGapDivider,
          {Action::kDeleteAccount, kDeleteForever, t.accountDeleteTitle(), std::nullopt, true}};
}

// The sheet tests the guest case before the signed-in flag.
std::vector<MenuItemSpec> SheetItemsFor(const VelmoraAuth& auth, const l10n::AppLocalizations& t) {
  // Shared by the guest and the signed-in lists, so the row reads the same in both.
  const MenuItemSpec signOut{Action::kSignOut, kLogout, t.accountSignOutTitle(), t.accountSignOutSubtitle()};
  if (ShowsAsGuest(auth)) {
    return {{Action::kSignInExisting, kLoginIcon, t.loginHeadingSignIn(), t.accountSignInExistingSubtitle()},
            {Action::kRegister, kPersonAdd, t.loginSubmitRegister(), t.accountRegisterSubtitle()},
            kDivider,
            signOut};
  }
  if (auth.signedIn) {
    return {{Action::kAccountPage, kPersonOutline, t.accountPageEntry()},
            kDivider,
            signOut,
            {Action::kChangePassword, kPassword, t.changePasswordTitle()},
            kGapDivider,
            {Action::kDeleteAccount, kDeleteForever, t.accountDeleteTitle(), t.accountDeleteSubtitle(), true}};
  }
  // Neither a guest nor signed in: there is no session to end, so no sign-out row.
  return {{Action::kRetry, kRefresh, t.actionRetry()},
          {Action::kSignInExisting, kLoginIcon, t.loginHeadingSignIn()},
          {Action::kRegister, kPersonAdd, t.loginSubmitRegister(), t.accountRegisterSubtitle()}};
}

QWidget* NewAccountMenuHeader(const VelmoraAuth& auth, const l10n::AppLocalizations& texts, const QString& deviceName) {
  const kit::TextTheme text = kit::AppTextTheme();
  // The badge text is used only for a signed-in user who is not a guest; the other cases bring
  // their own hint, so the header has a subtitle in each case.
  const IdentityTexts identity = IdentityOf(auth, texts, texts.accountSignedInBadge());
  auto* header = new QWidget;
  header->setObjectName("accountMenu.header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  auto* avatar = new AccountAvatar(false);
  avatar->Show(HeaderState(auth), deviceName, texts.accountMenuButtonLabel());
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont titleFont = *text.titleSmall;
  titleFont.setWeight(QFont::DemiBold);
  QLabel* title = kit::NewTextLabel(identity.title, titleFont, kit::kOnSurface);
  title->setObjectName("accountMenu.title");
  column->addWidget(title);
  QLabel* subtitle = kit::NewTextLabel(identity.subtitle.value_or(QString()), *text.bodySmall, kit::kOnSurfaceVariant);
  subtitle->setObjectName("accountMenu.subtitle");
  subtitle->setWordWrap(true);
  // Limits the line length, so a long hint wraps instead of widening the popover.
  subtitle->setMaximumWidth(280);
  column->addWidget(subtitle);
  row->addLayout(column, 1);
  return header;
}

// The deps hold references to the auth service and the texts, so both must outlive the button.
AccountMenuButton::AccountMenuButton(AccountMenuDeps deps, bool compact, QWidget* label, QWidget* parent)
    : QPushButton(parent), d_(std::move(deps)), avatar_(new AccountAvatar(compact)) {
  // Must come before Refresh, which calls deviceName without a test; calling an empty
  // std::function throws.
  if (!d_.deviceName) d_.deviceName = [] { return QString(); };
  setObjectName("accountMenuButton");
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(10);
  row->addWidget(avatar_);
  if (label != nullptr) row->addWidget(label, 1);
  // As with the menu rows, the button's own size hint does not take its layout into account.
  setMinimumSize(row->sizeHint());
  connect(this, &QPushButton::clicked, this, &AccountMenuButton::Open);
  Refresh();
}

// The backdrop is created without the button as its parent and would otherwise stay up after the
// button is gone. The popover is its child and goes with it. If the backdrop was already
// destroyed, the QPointer is null and the delete does nothing.
AccountMenuButton::~AccountMenuButton() { delete backdrop_; }

void AccountMenuButton::showEvent(QShowEvent* event) {
  QPushButton::showEvent(event);
  // Runs on each show, with followed_ carried over from the one before. The Refresh after it picks
  // up what changed before the scope was followed, since the one in the constructor may have run
  // before the button had its place in the window.
  FollowAuthScope(this, followed_, [this] { Refresh(); });
  Refresh();
}

AccountVisualState AccountMenuButton::ButtonState(const std::optional<VelmoraAuth>& auth) const {
  // No scope at all is shown the same way as a scope without a session.
  if (!auth || !auth->signedIn) return AccountVisualState::kUnauthed;
  return ShowsAsGuest(*auth) ? AccountVisualState::kGuest : AccountVisualState::kSignedIn;
}

void AccountMenuButton::Refresh() {
  const AccountVisualState state = ButtonState(VelmoraAuth::maybeOf(this));
  avatar_->Show(state, d_.deviceName(), d_.texts.accountMenuButtonLabel());
  // The button takes the avatar's accessible name, so the rule for what screen readers hear stays
  // in AccountAvatar::Show alone.
  setAccessibleName(avatar_->accessibleName());
}

void AccountMenuButton::Open() {
  const std::optional<VelmoraAuth> auth = VelmoraAuth::maybeOf(this);
  // Without a scope there is no account to show, and a backdrop still in place means the popover
  // is open, so a second call does not stack another.
  if (!auth || backdrop_) return;
  // The window's width counts, not the button's, and the limit is inclusive: 520 opens the
  // popover, 519 the sheet.
  if (window()->width() >= kPopoverMinWidth) {
    OpenPopover(*auth);
  } else {
    OpenSheet(*auth);
  }
}

void AccountMenuButton::OpenPopover(const VelmoraAuth& auth) {
  // Shared by the backdrop and each row, so it lives as long as any of them can still report. The
  // first report wins, and a later tap or click is ignored.
  auto completer = std::make_shared<PopoverCompleter<Action>>();
  auto* backdrop = new PopoverBackdrop([completer] { completer->complete(std::nullopt); });
  auto* popover = new QFrame(backdrop);
  popover->setObjectName("accountMenu.popover");
  popover->setProperty(kit::kRoleProperty, "card");
  auto* column = new QVBoxLayout(popover);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(0);
  column->addWidget(NewAccountMenuHeader(auth, d_.texts, d_.deviceName()));
  // The empty callback is not called, because a divider makes no clickable row.
  AddMenuRows(column, {kDivider}, {});
  AddMenuRows(column, PopoverItemsFor(auth, d_.texts), [completer](Action a) { completer->complete(a); });
  kit::OverlayLayer::Of(this)->Add(backdrop, kit::OverlayPlacement::kFill);
  popover->adjustSize();
  const int width = std::min(popover->sizeHint().width(), 360);
  const QPoint topLeft = mapTo(window(), QPoint(0, 0));
  // heightForWidth gives -1 when the layout has no height that depends on width, and the size
  // hint's height is used then. It is asked for the capped width, since wrapped text grows taller
  // when narrowed.
  const int height = popover->heightForWidth(width) > 0 ? popover->heightForWidth(width) : popover->sizeHint().height();
  // Left edges align, and the bottom edge ends 8 pixels above the button: with the button at y 600
  // and a height of 200, the popover starts at 392. The position is in window coordinates but
  // applied inside the backdrop, so it relies on the backdrop filling the window.
  popover->setGeometry(topLeft.x(), topLeft.y() - 8 - height, width, height);
  popover->show();
  backdrop_ = backdrop;
  popover_ = popover;

  // The account is captured by value, so the action runs against the one whose rows were shown. A
  // tap on the backdrop arrives as an empty choice and only closes.
  completer->pending().Then(this, [this, auth](halvern::Result<std::optional<Action>> chosen) {
    // deleteLater rather than delete, because the choice comes from a handler of the backdrop or
    // of a row inside it, which may still be running. Clearing the pointers at once lets the menu
    // open again before the deletion happens.
    if (backdrop_) backdrop_->deleteLater();
    backdrop_ = nullptr;
    popover_ = nullptr;
    if (chosen.ok() && *chosen) RunAction(**chosen, auth);
  });
}

void AccountMenuButton::OpenSheet(const VelmoraAuth& auth) {
  auto* content = new QWidget;
  content->setObjectName("accountMenu.sheet");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 12);
  column->setSpacing(0);
  QWidget* header = NewAccountMenuHeader(auth, d_.texts, d_.deviceName());
  // Replaces the margins set by NewAccountMenuHeader, which suit the popover; this relies on the
  // header having its layout installed already.
  header->layout()->setContentsMargins(24, 18, 24, 22);
  column->addWidget(header);
  AddMenuRows(column, {kDivider}, {});
  // The sheet carries its result as an integer, so the action is cast here and cast back when the
  // sheet closes.
  AddMenuRows(column, SheetItemsFor(auth, d_.texts),
              [content](Action a) { kit::BottomSheet::Close(content, static_cast<int>(a)); });
  column->addSpacing(4);
  auto* cancel = new QPushButton(d_.texts.actionCancel());
  cancel->setObjectName("accountMenu.cancel");
  cancel->setProperty(kit::kKindProperty, "text");
  connect(cancel, &QPushButton::clicked, content, [content] { kit::BottomSheet::Close(content); });
  column->addWidget(cancel, 0, Qt::AlignHCenter);
  kit::BottomSheet::Show(this, content).Then(this, [this, auth](halvern::Result<QVariant> chosen) {
    // Validity is tested, not the number: kAccountPage is 0 and is a real choice, while closing
    // through Cancel passes no value.
    if (chosen.ok() && chosen->isValid()) RunAction(static_cast<Action>(chosen->toInt()), auth);
  });
}

// The opened account is the copy taken when the menu opened. Its callbacks may be unset, so each
// is tested before the call, and an unset one makes the row do nothing. The results are dropped on
// purpose with the void casts.
void AccountMenuButton::RunAction(AccountMenuAction action, const VelmoraAuth& opened) {
  switch (action) {
    case Action::kAccountPage:
      // Without a page stack around the button no page is created, so nothing is left without an
      // owner.
      if (auto* stack = kit::FindScope<kit::PageStack>(this)) (void)stack->Push(new UserPage(d_.texts, this));
      return;
    case Action::kSignInExisting:
      // The argument selects the form: false to sign in to an existing account, true in the next
      // case to register.
      if (opened.signIn) (void)opened.signIn(false);
      return;
    case Action::kRegister:
      if (opened.signIn) (void)opened.signIn(true);
      return;
    case Action::kRetry:
      if (opened.refresh) (void)opened.refresh();
      return;
    case Action::kSignOut:
      ConfirmAndSignOut();
      return;
    case Action::kChangePassword:
      ShowChangePasswordDialog();
      return;
    case Action::kDeleteAccount:
      ConfirmAndDeleteAccount(opened);
      return;
  }
}

void AccountMenuButton::ConfirmAndSignOut() {
  const kit::ConfirmSpec spec{d_.texts.accountSignOutDialogTitle(), d_.texts.accountSignOutDialogContent(),
                              d_.texts.accountSignOutButton(), false};
  kit::ConfirmDialog::Ask(window(), spec).Then(this, [this](halvern::Result<bool> yes) {
    // A dialog that failed counts as a no.
    if (!yes.ok() || !*yes) return;
    // The account as it is now: the dialog may have been open a while.
    const std::optional<VelmoraAuth> auth = VelmoraAuth::maybeOf(this);
    if (auth && auth->signOut) (void)auth->signOut();
  });
}

void AccountMenuButton::ConfirmAndDeleteAccount(const VelmoraAuth& opened) {
  const kit::ConfirmSpec spec{d_.texts.accountDeleteDialogTitle(), d_.texts.accountDeleteDialogContent(),
                              d_.texts.accountDeleteTitle(), true};
  // Unlike sign-out, this keeps the account from when the menu opened, so a confirmation applies
  // to the account the menu showed. It is copied into the callback because the reference does not
  // last until the answer comes.
  kit::ConfirmDialog::Ask(window(), spec).Then(this, [opened](halvern::Result<bool> yes) {
    if (yes.ok() && *yes && opened.deleteAccount) (void)opened.deleteAccount();
  });
}

void AccountMenuButton::ShowChangePasswordDialog() {
  ChangePasswordDialog::Ask(window(), d_.auth, d_.texts).Then(this, [this](halvern::Result<std::optional<bool>> done) {
    // The result has three values, and only an explicit true brings the notice; false, an empty
    // result and a failure all pass silently here.
    if (done.ok() && *done == std::optional<bool>(true)) kit::showInfoSnackBar(this, d_.texts.changePasswordSuccess());
  });
}

}  // namespace velmora::ui

// The account menu and the account page over a published account scope:
// the popover or sheet by window width, the one action a popover runs,
// the header and avatar of each account state, confirmations, and the
// password change against devnet-svc.
#include "app/ui/account/account_menu.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <memory>
#include <string>

#include "app/ui/account/account_test_util.h"
#include "app/ui/account/change_password_dialog.h"
#include "app/ui/account/user_page.h"
#include "app/ui/kit/confirm_dialog.h"

namespace velmora::ui {
namespace {

using services::AuthUser;
using util::Pending;
using util::Unit;

// Counts the runs of each account operation, so a test can show that a tap ran the right one once,
// or none at all.
struct Calls {
  int signIn = 0, registerForm = 0, signOut = 0, deleteAccount = 0, refresh = 0;
};

// Builds an account whose operations only count and complete at once, so no service is involved.
// The closures hold the bare `calls` pointer, which must outlive every use of the account. signIn
// is split by its argument: true counts as registerForm, false as signIn.
VelmoraAuth AuthOf(std::optional<AuthUser> user, bool signedIn, bool guestFlag, Calls* calls) {
  return VelmoraAuth{
      .user = std::move(user),
      .signedIn = signedIn,
      .isGuest = guestFlag,
      .signIn = [calls](bool r) { ++(r ? calls->registerForm : calls->signIn); return Pending<Unit>::Ready(Unit{}); },
      .signOut = [calls] { ++calls->signOut; return Pending<Unit>::Ready(Unit{}); },
      .deleteAccount = [calls] { ++calls->deleteAccount; return Pending<Unit>::Ready(Unit{}); },
      .refresh = [calls] { ++calls->refresh; return Pending<Unit>::Ready(Unit{}); }};
}

const AuthUser kAna{7, "ana@example.test", false, "2026-01-01T00:00:00Z"};
// The empty address matters: it is what makes the title fall back to "Guest account" in the cases
// below.
const AuthUser kGuest{9, "", true, "2026-01-01T00:00:00Z"};

class MenuTest : public AccountTest {
 protected:
  // A home page holding the menu button at the bottom left, in a window
  // `width` wide, under a scope of `auth` published on the home page, as
  // the sign-in gate publishes it: below the page stack.
  void Open(int width, const VelmoraAuth& auth) {
    auto* home = new QWidget;
    // The device name is read through a closure over deviceName_, so a test that wants another
    // name sets it before Open.
    button_ = new AccountMenuButton({*auth_, *texts_, [this] { return deviceName_; }}, false, nullptr, home);
    button_->move(16, 400);
    // Mount runs this after giving the root its default 400 by 720 and before showing it, so this
    // size wins and the account is in place at the first show. Publishing on `home` and not on the
    // root leaves a page pushed beside `home` with no scope above it.
    Mount(home, [&](QWidget* root) {
      root->resize(width, 620);
      AuthScope::Publish(home, auth);
    });
    util::RunQueued();
  }
  QString Label(const QWidget* in, const char* name) { return Find<QLabel>(in, name)->text(); }

  // Owned by the home page. Every Open builds a new one and destroys the old root, so a button
  // pointer kept from before an Open dangles.
  AccountMenuButton* button_ = nullptr;
  QString deviceName_ = "my-box";
  Calls calls_;
};

TEST_F(MenuTest, APopoverFromFiveHundredTwentyAndASheetBelow) {
  // 520 is the first width that gets a popover; 519 below is the last that gets a sheet.
  Open(520, AuthOf(kAna, true, false, &calls_));
  button_->click();
  ASSERT_NE(button_->popover(), nullptr);
  EXPECT_TRUE(button_->popover()->isVisible());
  // Above the button, its left edge on the button's.
  const QRect popover = button_->popover()->geometry();
  EXPECT_EQ(popover.left(), button_->mapTo(root_.get(), QPoint(0, 0)).x());
  // QRect::bottom() is the last row inside the rectangle, hence the + 1 to reach the true lower
  // edge. With the button's top at y 400, bottom() must be 391, which leaves a gap of 8.
  EXPECT_EQ(popover.bottom() + 1, button_->mapTo(root_.get(), QPoint(0, 0)).y() - 8);

  Open(519, AuthOf(kAna, true, false, &calls_));
  button_->click();
  EXPECT_EQ(button_->popover(), nullptr);
  EXPECT_NE(root_->findChild<QWidget*>("accountMenu.sheet"), nullptr);
}

TEST_F(MenuTest, TheBackdropRunsNothingAndAnEntryRunsOnce) {
  // A guest account, because its menu has the signInExisting entry that the second half clicks.
  Open(760, AuthOf(kGuest, true, true, &calls_));
  // Sends the press straight to the backdrop and handles it before returning, so two taps can
  // happen with no queued work run in between. The menu must be open, or there is no backdrop to
  // send to.
  auto tapBackdrop = [this] {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(button_->backdrop(), &press);
  };
  button_->click();
  tapBackdrop();
  util::RunQueued();
  EXPECT_EQ(button_->backdrop(), nullptr);
  EXPECT_EQ(calls_.signIn + calls_.registerForm + calls_.signOut, 0);

  button_->click();
  // The entry is clicked and the backdrop tapped before the queue runs, so both ask the same open
  // menu to close. The entry's action must survive that and still run a single time.
  Find<QPushButton>(button_->popover(), "accountMenu.signInExisting")->click();
  tapBackdrop();  // in the same pass
  util::RunQueued();
  EXPECT_EQ(calls_.signIn, 1);
  EXPECT_EQ(button_->backdrop(), nullptr);
}

TEST_F(MenuTest, HeaderRowsOfEachAccountState) {
  struct Case {
    const char* what;
    std::optional<AuthUser> user;
    bool signedIn, guestFlag;
    QString title, subtitle;
    std::vector<std::string> entries;
  };
  // The guest with an address has guestFlag false while its user record says guest, so the record
  // alone must be enough for the guest entries. The last case expects an empty title, not a
  // placeholder, when a full account has no address.
  const Case cases[] = {
      {"no session", std::nullopt, false, false, "No account on this device",
       texts_->accountNoAccountHint(), {"retry", "signInExisting", "register"}},
      {"guest with an address", AuthUser{9, "g@example.test", true, ""}, true, false, "g@example.test",
       "Sign in to keep your settings across devices", {"signInExisting", "register", "signOut"}},
      {"guest without one", kGuest, true, true, "Guest account", "Sign in to keep your settings across devices",
       {"signInExisting", "register", "signOut"}},
      {"signed in without an address", AuthUser{3, "", false, ""}, true, false, "", "Signed in",
       {"accountPage", "signOut", "changePassword", "deleteAccount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(760, AuthOf(c.user, c.signedIn, c.guestFlag, &calls_));
    button_->click();
    ASSERT_NE(button_->popover(), nullptr);
    EXPECT_EQ(Label(button_->popover(), "accountMenu.title"), c.title);
    EXPECT_EQ(Label(button_->popover(), "accountMenu.subtitle"), c.subtitle);
    std::vector<std::string> entries;
    // Collects every push button in the popover in child order, so the comparison checks the order
    // of the entries as well as their presence, and an extra button fails it.
    for (auto* row : button_->popover()->findChildren<QPushButton*>()) {
      // Drops the common prefix: "accountMenu.signOut" becomes "signOut".
      entries.push_back(row->objectName().mid(QString("accountMenu.").size()).toStdString());
    }
    EXPECT_EQ(entries, c.entries);
  }
}

TEST_F(MenuTest, TheAvatarShowsTheDeviceNamesWholeFirstCharacter) {
  EXPECT_EQ(InitialOf(""), "?");
  EXPECT_EQ(InitialOf("box"), "B");
  // The literal is split before "box" because a hex escape takes as many hex digits as follow, and
  // the b would be read as part of the last byte. The emoji and its modifier are two code points
  // but must come back as one character.
  EXPECT_EQ(InitialOf(QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "box")),
            QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"));  // thumbs up with a skin tone
  // The mark stays with its letter when the letter is uppercased; taking one code point would lose
  // the accent.
  EXPECT_EQ(InitialOf(QString::fromUtf8("e\xCC\x81mile")), QString::fromUtf8("E\xCC\x81"));  // e + combining acute
  EXPECT_EQ(InitialOf(" box"), " ");  // not trimmed

  // Set before Open, so the button is built with no device name to take a letter from.
  deviceName_ = "";
  Open(760, AuthOf(kAna, true, false, &calls_));
  EXPECT_EQ(button_->avatar()->shownText(), "?");
}

TEST_F(MenuTest, OnlyASignedInAvatarIsNamedAfterTheDevice) {
  Open(760, AuthOf(kAna, true, false, &calls_));
  EXPECT_EQ(button_->accessibleName(), "my-box");
  EXPECT_EQ(button_->avatar()->state(), AccountVisualState::kSignedIn);
  // Republishing on the home page updates the scope that is already there. The checks follow with
  // no queued work run in between, so the button has to refresh while `changed` is being emitted.
  AuthScope::Publish(button_->parentWidget(), AuthOf(kGuest, true, true, &calls_));
  EXPECT_EQ(button_->accessibleName(), "Account menu");
  EXPECT_EQ(button_->avatar()->state(), AccountVisualState::kGuest);
  AuthScope::Publish(button_->parentWidget(), AuthOf(std::nullopt, false, false, &calls_));
  EXPECT_EQ(button_->accessibleName(), "Account menu");
  EXPECT_EQ(button_->avatar()->state(), AccountVisualState::kUnauthed);
}

TEST_F(MenuTest, OnlyAConfirmationSignsOutOrDeletes) {
  // One width on each side of the 520 limit, so the confirmations are tried from both the popover
  // and the sheet.
  for (int width : {760, 400}) {
    SCOPED_TRACE(width);
    // The counters carry over from one width to the next, and the expected counts below are per
    // width.
    calls_ = {};
    Open(width, AuthOf(kAna, true, false, &calls_));
    // Opens the menu and clicks `entry` in whichever form the width gives. The ASSERT inside
    // returns from this lambda only, so the test itself goes on after a failure.
    auto choose = [&](const char* entry) {
      button_->click();
      // Null at the sheet width, where the loop below supplies the menu instead.
      QWidget* menu = button_->popover();
      for (auto* sheet : root_->findChildren<QWidget*>("accountMenu.sheet")) {
        if (sheet->isVisible()) menu = sheet;  // closed ones wait for deletion
      }
      ASSERT_NE(menu, nullptr);
      Find<QPushButton>(menu, entry)->click();
      util::RunQueued();
    };
    // Picks the visible dialog, since answered ones may still be children of the root. The return
    // type is spelled out because the two returns, a pointer and nullptr, would not deduce to one
    // type.
    auto dialog = [&]() -> kit::ConfirmDialog* {
      for (auto* d : root_->findChildren<kit::ConfirmDialog*>()) {
        if (d->isVisible()) return d;
      }
      return nullptr;
    };
    choose("accountMenu.signOut");
    ASSERT_NE(dialog(), nullptr);
    // Closes the dialog without pressing either button, the other way to say no besides the cancel
    // button used for the deletion below.
    dialog()->reject();  // dismissed
    util::RunQueued();
    choose("accountMenu.deleteAccount");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->confirmButton()->text(), "Delete account");
    dialog()->cancelButton()->click();
    util::RunQueued();
    // Neither count can go below zero, so a zero sum means neither operation ran.
    EXPECT_EQ(calls_.signOut + calls_.deleteAccount, 0);
    choose("accountMenu.signOut");
    dialog()->confirmButton()->click();
    util::RunQueued();
    EXPECT_EQ(calls_.signOut, 1);
  }
}

TEST_F(MenuTest, PasswordChangedOnlyAfterTheDialogSaysSo) {
  Seed("menu@example.test", "old-password");
  // The dialog talks to the real auth_, so that service needs a session of its own. The account
  // given to Open only decides what the menu shows, and Open leaves the services alone, so this
  // login still holds.
  ASSERT_TRUE(services::WaitResult(auth_->login("menu@example.test", "old-password")).ok());
  Open(760, AuthOf(kAna, true, false, &calls_));
  // Chooses the entry and returns the dialog found under the root, or null. The queue has to run
  // first, because the dialog is looked up only after the menu's action had its turn.
  auto openDialog = [this] {
    button_->click();
    Find<QPushButton>(button_->popover(), "accountMenu.changePassword")->click();
    util::RunQueued();
    return root_->findChild<ChangePasswordDialog*>();
  };
  ChangePasswordDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  Find<QPushButton>(dialog, "changePasswordDialog.cancel")->click();
  util::RunQueued();
  // A cancelled dialog must leave no notice; the next one shows it after a real change.
  EXPECT_EQ(Notice(), "");

  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  Type(dialog, "changePasswordDialog.current", "old-password");
  Type(dialog, "changePasswordDialog.new", "new-password");
  Find<QPushButton>(dialog, "changePasswordDialog.submit")->click();
  // The service answers over HTTP, so the notice arrives some event loop turns later and has to be
  // waited for.
  ASSERT_TRUE(Until([this] { return Notice() == "Password changed"; }));
}

// The page goes on the stack beside the home page, outside the scope the
// gate publishes: it shows the account of the button that opened it, from
// a popover and from a sheet, and follows it: a guest there gets the prompt.
TEST_F(MenuTest, TheAccountPageOpensFromTheMenuWithTheIdentityOrTheGuestPrompt) {
  // 365 opens the sheet; 760 and 1000 open the popover.
  for (const int width : {365, 760, 1000}) {
    SCOPED_TRACE(width);
    Open(width, AuthOf(kAna, true, false, &calls_));
    button_->click();
    if (button_->popover() != nullptr) {
      Find<QPushButton>(button_->popover(), "accountMenu.accountPage")->click();
    } else {
      root_->findChildren<QPushButton*>("accountMenu.accountPage").last()->click();
    }
    util::RunQueued();
    // The home page is the stack's root and is not counted, so one pushed page means a depth of 1.
    ASSERT_EQ(stack_->depth(), 1);
    auto* page = dynamic_cast<UserPage*>(stack_->currentWidget());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->findChild<QLabel*>("userPage.title"), nullptr) << "a blank page";
    EXPECT_EQ(Label(page, "userPage.title"), "ana@example.test");
    EXPECT_EQ(page->findChild<QWidget*>("userPage.guestPrompt"), nullptr);

    // The page is not below this widget, so it can hear the change only by following the scope of
    // the button that opened it.
    AuthScope::Publish(button_->parentWidget(), AuthOf(kGuest, true, true, &calls_));
    EXPECT_EQ(Label(page, "userPage.title"), "Guest account");
    ASSERT_NE(page->findChild<QWidget*>("userPage.guestPrompt"), nullptr);
    Find<QPushButton>(page, "userPage.signIn")->click();
    EXPECT_EQ(calls_.signIn, 1);
    // Reset for the next width, which again expects exactly one sign-in.
    calls_ = {};
  }
}

class UserPageTest : public MenuTest {
 protected:
  // Shows a UserPage on a stack whose root widget carries the account, so the page finds it by
  // looking upwards. With nullopt no scope is published at all, which differs from a published
  // account that has no user.
  UserPage* OpenPage(std::optional<VelmoraAuth> auth) {
    Mount(new QWidget, [&](QWidget* root) {
      if (auth) AuthScope::Publish(root, *auth);
    });
    auto* page = new UserPage(*texts_);
    (void)stack_->Push(page);
    util::RunQueued();
    return page;
  }
};

TEST_F(UserPageTest, TheEdgeRows) {
  UserPage* page = OpenPage(std::nullopt);
  // Outside every scope the page shows no account, not even the title of the "no session" case.
  EXPECT_EQ(page->findChild<QLabel*>("userPage.title"), nullptr);

  struct Case {
    const char* what;
    VelmoraAuth auth;
    QString title, avatar;
    // nullopt means that the page has no subtitle label, not that the label is empty.
    std::optional<QString> subtitle;
    bool prompt;
  };
  const Case cases[] = {
      {"no session", AuthOf(std::nullopt, false, false, &calls_), "No account on this device", "N",
       texts_->accountNoAccountHint(), true},
      {"guest without an address", AuthOf(kGuest, true, true, &calls_), "Guest account", "G",
       "Sign in to keep your settings across devices", true},
      {"guest with one", AuthOf(AuthUser{9, "gus@example.test", true, ""}, true, true, &calls_), "gus@example.test",
       "G", "Sign in to keep your settings across devices", true},
      {"signed in", AuthOf(kAna, true, false, &calls_), "ana@example.test", "A", std::nullopt, false},
      {"an address of spaces", AuthOf(AuthUser{3, "   ", false, ""}, true, false, &calls_), "   ", "?", std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page = OpenPage(c.auth);
    EXPECT_EQ(Label(page, "userPage.title"), c.title);
    EXPECT_EQ(Label(page, "userPage.avatar"), c.avatar);
    auto* subtitle = page->findChild<QLabel*>("userPage.subtitle");
    EXPECT_EQ(subtitle ? std::optional<QString>(subtitle->text()) : std::nullopt, c.subtitle);
    EXPECT_EQ(page->findChild<QWidget*>("userPage.guestPrompt") != nullptr, c.prompt);
  }
  // The prompt's buttons go through the scope, and the page follows it.
  Find<QPushButton>(page = OpenPage(AuthOf(kGuest, true, true, &calls_)), "userPage.register")->click();
  // The prompt's register button must call signIn with true, which AuthOf counts here.
  EXPECT_EQ(calls_.registerForm, 1);
  // Published on the root this time, since that is where OpenPage put the scope; the guest page
  // must turn into Ana's.
  AuthScope::Publish(root_.get(), AuthOf(kAna, true, false, &calls_));
  EXPECT_EQ(Label(page, "userPage.title"), "ana@example.test");
}

}  // namespace
}  // namespace velmora::ui

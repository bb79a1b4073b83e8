/*
 * Switches between the splash and the home page and publishes the account state to the widgets
 * below. Each flow writes signedIn_, user_ and errorText_ and then calls Render, which derives the
 * page and the published scope from them. signedIn_ has three states: empty while undecided, then
 * true or false. A bootstrap starts on construction, from the retry timer, from the notice's
 * action or after a sign-out event, and bootstrapping_ admits one at a time. signOut and
 * deleteAccount hold busy_ so that a sign-out event during their run does not start one.
 */
#include "app/ui/shell/auth_gate.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <array>
#include <chrono>
#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/services/api_error.h"
#include "app/services/auth_bootstrap.h"
#include "app/state/app_mark.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/shell/auth_scope.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::shell {
namespace {

using services::AuthUser;
using std::chrono::seconds;
using util::Completer;
using util::Pending;
using util::Unit;

// Indexed by retryCount_; past the end the last entry is used again.
constexpr std::array<seconds, 5> kRetryDelays{seconds(2), seconds(5), seconds(10), seconds(30), seconds(30)};
constexpr std::chrono::milliseconds kDropNodeLimit{3000};

std::string FailureText(const halvern::Error& err) {
  // An error from the service reads "code: message"; any other error gives its own message.
  if (const auto* api = halvern::As<services::ApiException>(err)) return api->code + ": " + api->message;
  return err.Message();
}

class SplashMark final : public QWidget {
 public:
  SplashMark() { setFixedSize(56, 56); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    state::PaintAppMark(p, QRectF(0, 0, 56, 56), 15);
  }
};

}  // namespace

QWidget* NewBootstrapSplash(QWidget* parent) {
  auto* splash = new QWidget(parent);
  splash->setObjectName(QStringLiteral("bootstrapSplash"));
  auto* column = new QVBoxLayout(splash);
  column->setSpacing(16);
  column->addStretch(1);
  auto* mark = new SplashMark;
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("Velmora"));
  title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: 700;"));
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* bar = new QProgressBar;
  // An equal minimum and maximum turn a QProgressBar into a busy indicator without a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(120, 4);
  bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: transparent; }"
                                    "QProgressBar::chunk { background: #4361D3; }"));
  column->addWidget(bar, 0, Qt::AlignHCenter);
  column->addWidget(new QLabel(QStringLiteral("Signing you in…")), 0, Qt::AlignHCenter);
  column->addStretch(1);
  return splash;
}

AuthGate::AuthGate(AuthGateDeps deps, QWidget* home, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), home_(home) {
  setObjectName(QStringLiteral("authGate"));
  layout_ = new QStackedLayout(this);
  splash_ = NewBootstrapSplash();
  layout_->addWidget(splash_);
  layout_->addWidget(home_);
  // With a last known user the home page shows at once; the bootstrap below then confirms or
  // replaces that user.
  if (d_.initialUser) {
    user_ = d_.initialUser;
    signedIn_ = true;
  }
  authListener_ = d_.auth.listen([this](services::AuthEvent e) {
    // During signOut or deleteAccount the login page comes next. A bootstrap started by their
    // event would sign in as a guest behind it.
    if (e == services::AuthEvent::signedOut && !bootstrapping_ && !busy_) Bootstrap();
  });
  Render();
  Bootstrap();
}

AuthGate::~AuthGate() {
  // The timer's callback and the listener both capture this, so both are withdrawn before the gate
  // goes.
  CancelRetry();
  d_.auth.unlisten(authListener_);
}

bool AuthGate::splashShown() const { return layout_->currentWidget() == splash_; }

void AuthGate::Render() {
  // Tests whether signedIn_ is empty, not whether it is false: a signed-out gate shows the home
  // page, and the splash stays only while nothing is decided and there is no error to show.
  layout_->setCurrentWidget(!signedIn_ && !errorText_ ? splash_ : home_);
  const bool guest = user_ && user_->isGuest;
  AuthScope::Publish(this, {user_, signedIn_.value_or(false), guest, errorText_,
                            [this](bool reg) { return signIn(reg); }, [this] { return signOut(); },
                            [this] { return deleteAccount(); }, [this] { return refresh(); }});
}

void AuthGate::CancelRetry() {
  if (retryTimer_ != 0) d_.clock.Cancel(retryTimer_);
  retryTimer_ = 0;
}

void AuthGate::Bootstrap() {
  if (bootstrapping_) return;
  bootstrapping_ = true;
  // Every path through BootstrapInner has to end in done(). One that did not would leave
  // bootstrapping_ set, and later calls would return at once.
  BootstrapInner([this] { bootstrapping_ = false; });
}

void AuthGate::BootstrapInner(Done done) {
  d_.auth.isAuthenticated().Then(this, [this, done](halvern::Result<bool> stored) {
    // A failed read of the stored sign-in is treated like none: the user becomes a guest without
    // the rejection notice.
    if (!stored.ok() || !*stored) return ContinueAsGuest(false, done);
    d_.auth.fetchMe().Then(this, [this, done](halvern::Result<AuthUser> me) {
      if (me.ok()) {
        retryCount_ = 0;
        CancelRetry();
        signedIn_ = true;
        user_ = *me;
        errorText_.reset();
        Render();
        MaybeAutoConnect();
        return done();
      }
      // A retriable failure says nothing about the token, so it is kept for the next try. With any
      // other failure the token is dropped from the client before the guest sign-in starts.
      if (services::classifyBootstrapError(me.error()) == services::BootstrapFailureKind::retriable) {
        EnterOfflineAndScheduleRetry();
        return done();
      }
      d_.api.setToken(std::nullopt);
      ContinueAsGuest(true, done);
    });
  });
}

void AuthGate::ContinueAsGuest(bool rejected, Done done) {
  d_.auth.loginAsGuest().Then(this, [this, rejected, done](halvern::Result<AuthUser> guest) {
    if (guest.ok()) {
      retryCount_ = 0;
      CancelRetry();
      signedIn_ = true;
      user_ = *guest;
      errorText_.reset();
      Render();
      // The user did not choose to be a guest: say so, and leave connecting
      // to them.
      if (rejected) {
        if (const l10n::AppLocalizations* t = l10n::AppLocalizations::of(this)) {
          kit::showInfoSnackBar(this, t->signInRejectedNotice());
        }
      } else {
        MaybeAutoConnect();
      }
      return done();
    }
    // Copied into the next callback, because the guest result belongs to this one.
    const std::string why = FailureText(guest.error());
    d_.auth.clearAuthQuietly().Then(this, [this, why, done](const halvern::Result<Unit>&) {
      CancelRetry();
      signedIn_ = false;
      user_.reset();
      errorText_ = why;
      Render();
      const l10n::AppLocalizations* t = l10n::AppLocalizations::of(this);
      kit::showErrorSnackBar(this, QString::fromStdString(why),
                             kit::NoticeAction{t ? t->actionRetry() : QStringLiteral("Retry"), [this] { Bootstrap(); }});
      done();
    });
  });
}

void AuthGate::EnterOfflineAndScheduleRetry() {
  // user_ is left as it was, so the home page keeps the last known user, or none if there was
  // none.
  signedIn_ = true;
  errorText_.reset();
  Render();
  // Keeps at most one retry pending, since the id of an older timer would be overwritten below.
  CancelRetry();
  // Counts 0, 1 and 2 give 2, 5 and 10 s. From count 3 on it is 30 s; count 7, for example, is
  // held at index 4.
  const seconds delay = kRetryDelays[std::min<size_t>(retryCount_, kRetryDelays.size() - 1)];
  retryCount_++;
  retryTimer_ = d_.clock.After(delay, [this] {
    // The timer has fired, so its id is forgotten before a later CancelRetry could pass it to the
    // clock.
    retryTimer_ = 0;
    Bootstrap();
  });
}

void AuthGate::MaybeAutoConnect() {
  const bridge::TunnelState s = d_.controller.status().state;
  // A stopped tunnel or one in error is connected; one that runs or is starting is left alone.
  if (d_.prefs.autoConnectOnLaunch() && s != bridge::TunnelState::running && s != bridge::TunnelState::starting) {
    d_.controller.connect();
  }
}

Pending<Unit> AuthGate::signIn(bool registerForm) { return ShowSignInAndSettle(registerForm); }

Pending<Unit> AuthGate::ShowSignInAndSettle(bool registerForm) {
  Completer<Unit> done;
  d_.showSignIn(this, registerForm).Then(this, [this, done](const halvern::Result<Unit>& shown) {
    // Whether the page signed in, made an account or was closed, the gate
    // leaves the splash: signed in, signed out, or with the failure's text.
    refresh().Then(this, [done, shown](const halvern::Result<Unit>&) { done(shown); });
  });
  return done.pending();
}

Pending<Unit> AuthGate::refresh() {
  Completer<Unit> done;
  d_.auth.isAuthenticated().Then(this, [this, done](halvern::Result<bool> stored) {
    if (!stored.ok() || !*stored) {
      signedIn_ = false;
      user_.reset();
      Render();
      return done(Unit{});
    }
    d_.auth.fetchMe().Then(this, [this, done](halvern::Result<AuthUser> me) {
      if (me.ok()) {
        signedIn_ = true;
        user_ = *me;
        errorText_.reset();
        Render();
      } else if (!signedIn_) {
        // After a sign-out nothing else would leave the splash.
        signedIn_ = false;
        // Reached only while signedIn_ is empty. A gate that already holds true or false keeps its
        // state when fetchMe fails, so a passing network error signs nobody out.
        errorText_ = FailureText(me.error());
        Render();
      }
      // Completes without an error even when fetchMe failed; what happened is read from the gate's
      // state.
      done(Unit{});
    });
  });
  return done.pending();
}

void AuthGate::DropNodeInBackground() {
  const std::string node = d_.controller.selfStatus().nodeID;
  if (node.empty()) return;
  // Nobody waits for this: a failure or the 3-second limit is only logged. The callback captures
  // nothing of the gate and may therefore run after it is gone.
  util::WithTimeout(d_.clock, d_.auth.migrateNode(node), kDropNodeLimit)
      .Then([](const halvern::Result<services::ConnectParams>& r) {
        if (!r.ok()) util::Log().Warning("sign-out: drop node failed: " + r.error().Message());
      });
}

Pending<Unit> AuthGate::signOut() {
  Completer<Unit> done;
  busy_ = true;
  // A retry that fell due during the sign-out would start a bootstrap in the middle of it.
  CancelRetry();
  retryCount_ = 0;
  const auto fail = [this, done](const halvern::Error& err) {
    busy_ = false;
    done(err);
  };
  d_.controller.signOut().Then(this, [this, done, fail](const halvern::Result<Unit>& off) {
    if (!off.ok()) return fail(off.error());
    d_.devices.clear().Then(this, [this, done, fail](const halvern::Result<Unit>& cleared) {
      if (!cleared.ok()) return fail(cleared.error());
      // Emptied, not set to false: with no error text Render then shows the splash until the login
      // page has closed and refresh has decided.
      signedIn_.reset();
      user_.reset();
      Render();
      DropNodeInBackground();
      d_.auth.logout().Then(this, [this, done, fail](const halvern::Result<Unit>& out) {
        if (!out.ok()) return fail(out.error());
        ShowSignInAndSettle(false).Then(this, [this, done](const halvern::Result<Unit>& r) {
          busy_ = false;
          done(r);
        });
      });
    });
  });
  return done.pending();
}

Pending<Unit> AuthGate::deleteAccount() {
  Completer<Unit> done;
  busy_ = true;
  CancelRetry();
  retryCount_ = 0;
  // The service deletes the account before anything local is touched, so a refusal leaves the user
  // signed in as before. The notice reports it, and the caller's result is still a success.
  d_.auth.deleteAccount().Then(this, [this, done](const halvern::Result<Unit>& deleted) {
    if (!deleted.ok()) {
      const l10n::AppLocalizations* t = l10n::AppLocalizations::of(this);
      kit::showInfoSnackBar(this, t ? t->accountDeleteFailed() : QStringLiteral("Could not delete account"));
      busy_ = false;
      return done(Unit{});
    }
    d_.controller.signOut().Then(this, [this, done](const halvern::Result<Unit>& off) {
      // The account no longer exists at this point, so a local failure is logged and the teardown
      // goes on; signOut stops at the same step instead.
      if (!off.ok()) util::Log().Warning("delete-account: local teardown failed: " + off.error().Message());
      d_.devices.clear().Then(this, [this, done](const halvern::Result<Unit>& cleared) {
        if (!cleared.ok()) util::Log().Warning("delete-account: local teardown failed: " + cleared.error().Message());
        signedIn_.reset();
        user_.reset();
        Render();
        ShowSignInAndSettle(false).Then(this, [this, done](const halvern::Result<Unit>&) {
          busy_ = false;
          done(Unit{});
        });
      });
    });
  });
  return done.pending();
}

}  // namespace velmora::shell

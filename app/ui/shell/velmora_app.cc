/*
 * Assembles the main window's content and carries it from start to exit. The constructor puts the
 * gate, which is given the home page, at the bottom of a page stack, where sign-in later pushes
 * the login page. A queued call then watches the top-level window and makes the tray. The tray's
 * quit sets shuttingDown_, which makes shutdownOnExit() return without a second disconnect. The
 * destructor has to stop the timer, the listeners and the pages while the controller in d_ still
 * exists.
 */
#include "app/ui/shell/velmora_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <utility>

#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/services/desktop_host_service.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/account/login_page.h"
#include "app/ui/shell/auth_gate.h"
#include "app/ui/shell/home_page.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::shell {
namespace {

using util::Pending;
using util::Unit;

constexpr std::chrono::milliseconds kResizeDebounce{300};
constexpr std::chrono::milliseconds kExitDisconnectLimit{3000};

// The login page over the gate; `texts` lives as long as the page.
QWidget* NewLoginPage(services::AuthService& auth, state::AppPrefs& prefs, util::UiClock& clock,
                      std::shared_ptr<const l10n::AppLocalizations> texts, bool registerForm) {
  auto pop = [](QWidget* page) {
    if (auto* stack = kit::FindScope<kit::PageStack>(page)) stack->Pop();
  };
  // The login page takes its callback before its own address is known, so the callback reads this
  // holder, filled right after. The QPointer turns null with the page, and a late call then does
  // nothing.
  auto self = std::make_shared<QPointer<QWidget>>();
  auto* page = new ui::LoginPage({auth, prefs, clock, *texts, [self, pop] {
                                    if (*self) pop(*self);
                                  }, registerForm});
  *self = page;
  page->setAutoFillBackground(true);
  // The empty body is intended: the connection holds the captured texts, and so keeps them alive,
  // until the page is destroyed.
  QObject::connect(page, &QObject::destroyed, [texts] {});
  QObject::connect(page, &ui::LoginPage::closeRequested, page, [page, pop] { pop(page); });
  return page;
}

}  // namespace

VelmoraApp::VelmoraApp(VelmoraAppDeps deps, QWidget* parent) : QWidget(parent), d_(std::move(deps)) {
  setObjectName(QStringLiteral("velmoraApp"));
  l10n::LocalizationScope::Install(this, l10n::resolveLocalizations(d_.locale.locale()));
  kit::NoticeHost::Install(this, &d_.clock);
  services::AppServices& s = d_.services;
  home_ = new HomePage({*d_.controller, d_.theme, d_.locale, d_.prefs, &s.api(), d_.clock, d_.connectPage,
                        d_.devicesPage, d_.messagesPage, d_.settingsPage, d_.afterHomeFirstFrame, d_.featuresPage,
                        d_.publicAccessPage, &s.auth()});
  auto* stack_holder = new QVBoxLayout(this);
  stack_holder->setContentsMargins(0, 0, 0, 0);
  // The gate is made inside the stack, so that its first notices find the
  // window's host.
  auto* stack = new kit::PageStack(new QWidget, this);
  stack_holder->addWidget(stack);
  AuthGateDeps gate{s.auth(), s.api(), s.devices(), *d_.controller, d_.prefs, d_.clock, d_.initialUser,
                    [this, &s](QWidget* gate, bool registerForm) -> Pending<Unit> {
                      auto* pages = kit::FindScope<kit::PageStack>(gate);
                      // With no stack around the gate there is nowhere to show a login page, so
                      // the sign-in ends at once instead of leaving the gate waiting.
                      if (pages == nullptr) return Pending<Unit>::Ready(Unit{});
                      QWidget* login = NewLoginPage(s.auth(), d_.prefs, d_.clock,
                                                    l10n::resolveLocalizations(d_.locale.locale()), registerForm);
                      // The value the page is popped with is dropped: the gate learns that the
                      // page closed, not how.
                      return pages->Push(login)
                          .Then(gate, [](const halvern::Result<QVariant>&) { return Unit{}; });
                    }};
  QWidget* bottom = stack->widget(0);
  auto* bottom_layout = new QVBoxLayout(bottom);
  bottom_layout->setContentsMargins(0, 0, 0, 0);
  gate_ = new AuthGate(std::move(gate), home_, bottom);
  bottom_layout->addWidget(gate_);

  auto* hide = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
  hide->setContext(Qt::WindowShortcut);
  connect(hide, &QShortcut::activated, this, &VelmoraApp::hideWindowToTray);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &VelmoraApp::shutdownOnExit);
  themeListener_ = d_.theme.AddListener([this] { update(); });
  localeListener_ = d_.locale.AddListener([this] { OnLocaleChanged(); });
  // Also for a window that starts hidden (launched at login).
  QTimer::singleShot(0, this, [this] { AfterFirstFrame(); });
}

VelmoraApp::~VelmoraApp() {
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  // The pending callback uses this, and the clock lives on after the root.
  if (resizeDebounce_ != 0) d_.clock.Cancel(resizeDebounce_);
  tray_.reset();
  d_.theme.RemoveListener(themeListener_);
  d_.locale.RemoveListener(localeListener_);
  // The pages listen to the controller: they go first.
  delete layout();
  // The base class would delete the children too, but only after the members, and with them the
  // controller, are gone.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
}

void VelmoraApp::WatchWindow() {
  // Reached from both the parent change and the first event loop turn; this keeps a window from
  // being handled twice.
  if (watchedWindow_ == window()) return;
  if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = window();
  watchedWindow_->installEventFilter(this);
}

bool VelmoraApp::event(QEvent* event) {
  // The host puts the root into its window after making it.
  if (event->type() == QEvent::ParentChange) WatchWindow();
  return QWidget::event(event);
}

void VelmoraApp::AfterFirstFrame() {
  WatchWindow();
  if (d_.trayBackend == nullptr) return;
  state::TrayController::QuitSteps quit;
  quit.hostUiShutdown = [] { return services::DesktopHostService::uiShutdown(); };
  quit.closeAllSubWindows = d_.closeAllSubWindows;
  // Deferred, because the destructor resets tray_ and an immediate delete would destroy the tray
  // controller in the middle of its own quit.
  quit.destroyWindow = [this] { deleteLater(); };
  quit.exit = [](int code) { QCoreApplication::exit(code); };
  // The tray keeps this pointer, so the root has to be in its final window by now.
  QWidget* top = watchedWindow_;
  state::TrayController::Window window{[top] {
                                         top->show();
                                         top->raise();
                                         top->activateWindow();
                                       },
                                       [top] { top->hide(); }, [top] { return top->isVisible(); }};
  tray_ = state::TrayController::setup({*d_.trayBackend, *d_.controller, d_.locale, d_.halvern, d_.clock, window,
                                        std::move(quit), [this] { shuttingDown_ = true; }});
}

bool VelmoraApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_) {
    if (event->type() == QEvent::Close) {
      // A close event starts out accepted, so swallowing it is not enough: without ignore() Qt
      // would go on to close the window.
      static_cast<QCloseEvent*>(event)->ignore();
      watchedWindow_->hide();
      return true;
    }
    // Noted but not swallowed, as the window still needs the event for its own layout.
    if (event->type() == QEvent::Resize) OnResized();
  }
  return QWidget::eventFilter(watched, event);
}

void VelmoraApp::OnResized() {
  // Each resize starts the wait anew: with resizes at 0 and 100 ms the size is stored once, at 400
  // ms.
  if (resizeDebounce_ != 0) d_.clock.Cancel(resizeDebounce_);
  resizeDebounce_ = d_.clock.After(kResizeDebounce, [this] {
    // Zero means no timer is pending, so neither a later resize nor the destructor cancels a spent
    // id.
    resizeDebounce_ = 0;
    const QSize size = window()->size();
    d_.prefs.setWindowSize(size.width(), size.height());
  });
}

void VelmoraApp::hideWindowToTray() { window()->hide(); }

void VelmoraApp::OnLocaleChanged() {
  // The new texts go in before relabel(), which makes the pages anew from them.
  l10n::LocalizationScope::Install(this, l10n::resolveLocalizations(d_.locale.locale()));
  home_->relabel();
  update();
}

void VelmoraApp::shutdownOnExit() {
  if (shuttingDown_) return;
  // Set before the wait, since the local loop runs other events that could lead back here.
  shuttingDown_ = true;
  // The event loop has ended: wait in a local one.
  QEventLoop loop;
  bool finished = false;
  util::WithTimeout(d_.clock, d_.controller->disconnect(), kExitDisconnectLimit)
      .Then([&loop, &finished](const halvern::Result<Unit>& r) {
        // A failure or a timeout is logged and still ends the wait, so the exit is not blocked by
        // it.
        if (!r.ok()) util::Log().Warning("shutdown: disconnect: " + r.error().Message());
        finished = true;
        loop.quit();
      });
  // The answer may already have come, and quit() has no effect on a loop that is not running yet.
  // Without the flag exec() would then never return.
  if (!finished) loop.exec();
}

}  // namespace velmora::shell

/*
 * Turns tunnel status, locale and the list of desk viewers into a tray icon, tool tip and menu.
 * Changes from these three sources meet in applyIconAndMenu, which compares the result with what
 * was last set and passes on only differences. Menu entries carry string keys that come back
 * through onTrayMenuItemClick. Quitting runs a list of steps one after another, each with a time
 * limit, while a separate thread bounds the whole.
 */
#include "app/state/tray_controller.h"

#include <QPointer>

#include <unistd.h>

#include <charconv>
#include <exception>
#include <thread>
#include <utility>

#include "app/l10n/window_localizations.h"
#include "app/state/app_mark.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::state {
namespace {

using bridge::TunnelState;
using std::chrono::milliseconds;
using util::Pending;
using util::Unit;

QString StateLabel(const l10n::AppLocalizations& t, TunnelState s) {
  switch (s) {
    case TunnelState::running: return t.stateConnected();
    case TunnelState::starting: return t.stateConnecting();
    case TunnelState::needsLogin: return t.stateLoginRequired();
    case TunnelState::error: return t.stateError();
    case TunnelState::stopped:
    case TunnelState::unknown: break;
  }
  return t.stateDisconnected();
}

QString Bool(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

Pending<Unit> Completed() { return Pending<Unit>::Ready(Unit{}); }

}  // namespace

// Uses a thread of its own so that a blocked GUI thread cannot delay it. The thread is detached
// because nobody joins it, and _exit skips static destructors and exit handlers, which could
// themselves hang. Once armed it cannot be called off.
void ArmQuitGuard(milliseconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    _exit(0);
  }).detach();
}

namespace {

struct QuitStep {
  std::string label;
  std::function<Pending<Unit>()> action;
  milliseconds limit;
};

// Holds all that the steps need, shared by the continuations, so that the sequence does not depend
// on the tray object.
struct QuitRun {
  std::vector<QuitStep> steps;
  util::UiClock& clock;
  std::function<void(int)> exit;
};

// Each step under its own limit; none can stop the next from running.
void RunQuitSteps(std::shared_ptr<QuitRun> run, size_t next) {
  if (next == run->steps.size()) {
    util::Log().Info("tray quit: done");
    run->exit(0);
    return;
  }
  const QuitStep& step = run->steps[next];
  const milliseconds start = run->clock.Now();
  // An exception from a step becomes a failed result; otherwise it would leave this function and
  // the later steps would not run. A step without an action counts as done.
  Pending<Unit> action = [&step] {
    try {
      return step.action ? step.action() : Completed();
    } catch (const std::exception& e) {
      return Pending<Unit>::Ready(halvern::Error::New(e.what()));
    }
  }();
  util::WithTimeout(run->clock, action, step.limit).Then([run, next, start](const halvern::Result<Unit>& r) {
    const QuitStep& s = run->steps[next];
    const std::string ms = std::to_string((run->clock.Now() - start).count());
    if (r.ok()) {
      util::Log().Info("tray quit: " + s.label + " ok in " + ms + "ms");
    } else if (r.error() == util::ErrTimedOut()) {
      util::Log().Warning("tray quit: " + s.label + " timed out after " + std::to_string(s.limit.count() / 1000) +
                          "s; continuing");
    } else {
      util::Log().Warning("tray quit: " + s.label + " failed in " + ms + "ms: " + r.error().Message());
    }
    // Reached after success, timeout and failure alike; the index moves on by one until it equals
    // the number of steps.
    RunQuitSteps(run, next + 1);
  });
}

}  // namespace

std::unique_ptr<TrayController> TrayController::setup(Deps deps) {
  std::unique_ptr<TrayController> tray(new TrayController(std::move(deps)));
  tray->applyIconAndMenu();
  tray->initViewers();
  // The listeners hold the plain address, which stays the same when the unique_ptr is handed to
  // the caller. The destructor removes them before the object goes.
  TrayController* self = tray.get();
  tray->tunnelListener_ = self->d_.controller.AddListener([self] { self->applyIconAndMenu(); });
  tray->localeListener_ = self->d_.locale.AddListener([self] { self->onLocaleChange(); });
  return tray;
}

// The localizations are resolved through d_, since deps has been moved from by then; this relies
// on d_ being declared before l10n_.
TrayController::TrayController(Deps deps)
    : d_(std::move(deps)), l10n_(l10n::resolveLocalizations(d_.locale.locale())) {
  // The backend is not owned here and may keep the callback, so the QPointer is checked first; it
  // turns null when alive_ is destroyed.
  d_.backend.SetOnClick([guard = QPointer<QObject>(&alive_), this] {
    if (guard) toggleWindow();
  });
  d_.backend.Show();
}

// Cuts the incoming paths first, the stream and both listeners, so that none of them calls into a
// tray that is being taken down.
TrayController::~TrayController() {
  viewersSubscription_.reset();
  d_.controller.RemoveListener(tunnelListener_);
  d_.locale.RemoveListener(localeListener_);
  d_.backend.SetOnClick({});
  d_.backend.Hide();
}

// Subscribes first and then asks once for the current state, so viewers that were there before the
// tray also appear. Errors are logged and leave the known list as it is.
void TrayController::initViewers() {
  viewersSubscription_ =
      d_.halvern.deskViewersStream([guard = QPointer<QObject>(&alive_), this](halvern::Result<bridge::DeskViewersSnapshot> s) {
        if (!guard) return;
        if (!s.ok()) return util::Log().Warning("tray: deskViewers stream error: " + s.error().Message());
        onViewers(s->viewers);
      });
  d_.halvern.deskStreamViewers(&alive_, [this](halvern::Result<bridge::DeskViewersSnapshot> s) {
    if (!s.ok()) return util::Log().Warning("tray: deskStreamViewers poll failed: " + s.error().Message());
    // A poll that says the stream is not running leaves the list untouched.
    if (s->running) onViewers(s->viewers);
  });
}

void TrayController::onViewers(std::vector<bridge::DeskViewerInfo> viewers) {
  viewers_ = std::move(viewers);
  applyIconAndMenu();
}

void TrayController::onLocaleChange() {
  l10n_ = l10n::resolveLocalizations(d_.locale.locale());
  // The menu signature holds no translated text, so without this reset a change of language would
  // leave the old labels in the menu.
  lastTooltip_.reset();
  lastMenuSignature_.reset();
  applyIconAndMenu();
}

// A call that arrives while doApply is running, for example from a listener, only sets a flag; the
// outer call then loops once more with the newest state. This avoids nested updates and loses no
// change.
void TrayController::applyIconAndMenu() {
  if (applying_) {
    applyAgain_ = true;
    return;
  }
  applying_ = true;
  do {
    applyAgain_ = false;
    doApply();
  } while (applyAgain_);
  applying_ = false;
}

void TrayController::doApply() {
  const bridge::TunnelStatus status = d_.controller.status();
  // Tried again on each update until the backend accepts the icon.
  if (!iconSet_) {
    iconSet_ = d_.backend.SetIcon(AppMarkIcon());
    if (!iconSet_) util::Log().Warning("tray setIcon(app mark) failed");
  }
  QString tooltip = l10n_->trayTooltip(StateLabel(*l10n_, status.state));
  if (!status.ipv4.empty()) tooltip += l10n_->trayTooltipIp(QString::fromStdString(status.ipv4));
  if (tooltip != lastTooltip_) {
    d_.backend.SetToolTip(tooltip);
    lastTooltip_ = tooltip;
  }

  const bool running = status.state == TunnelState::running;
  // Covers what the menu depends on besides the language: the two flags decide the label and
  // enabled state of the connect item. Stopped with two viewers gives
  // "false,true,4:ana:false|9:bo:true". Starting, needsLogin and unknown share "false,false,", so
  // moving between them does not rebuild the menu.
  QString signature =
      Bool(running) + "," + Bool(status.state == TunnelState::stopped || status.state == TunnelState::error) + ",";
  for (size_t i = 0; i < viewers_.size(); i++) {
    const bridge::DeskViewerInfo& v = viewers_[i];
    if (i > 0) signature += "|";
    signature += QString::number(v.sessionId) + ":" + QString::fromStdString(v.name) + ":" + Bool(v.viewOnly);
  }
  if (signature == lastMenuSignature_) return;
  d_.backend.SetEntries(buildMenu(status.state));
  lastMenuSignature_ = signature;
}

std::vector<runner::TrayEntry> TrayController::buildMenu(TunnelState state) {
  const l10n::AppLocalizations& t = *l10n_;
  const auto item = [this](QString label, std::string key, bool enabled = true) {
    runner::TrayEntry e;
    e.label = std::move(label);
    e.key = key;
    e.enabled = enabled;
    // Entries live in the backend and can outlast the tray, hence the guard and the copied key.
    e.action = [guard = QPointer<QObject>(&alive_), this, key] {
      if (guard) onTrayMenuItemClick(key);
    };
    return e;
  };
  runner::TrayEntry separator;
  separator.separator = true;

  const bool running = state == TunnelState::running;
  // The item is disabled while starting, while a login is needed and while the state is unknown.
  const bool can_connect = running || state == TunnelState::stopped || state == TunnelState::error;
  std::vector<runner::TrayEntry> menu;
  menu.push_back(item(running ? t.actionDisconnect() : t.navConnect(), "connect", can_connect));
  menu.push_back(separator);
  if (!viewers_.empty()) {
    runner::TrayEntry sub;
    sub.key = "deskViewers";
    sub.label = t.deskHostViewersMenu(static_cast<int>(viewers_.size()));
    for (const bridge::DeskViewerInfo& v : viewers_) {
      const QString name = QString::fromStdString(v.name);
      const QString label = v.viewOnly
                                ? name + QStringLiteral("（") + t.deskStreamViewOnly() + QStringLiteral("）— ") +
                                      t.actionDisconnect()
                                : name + QStringLiteral(" — ") + t.actionDisconnect();
      sub.children.push_back(item(label, "deskKick:" + std::to_string(v.sessionId)));
    }
    menu.push_back(std::move(sub));
    menu.push_back(separator);
  }
  menu.push_back(item(t.trayMenuShow(), "show"));
  menu.push_back(item(t.trayMenuHide(), "hide"));
  menu.push_back(separator);
  menu.push_back(item(t.trayMenuQuit(), "quit"));
  return menu;
}

void TrayController::onTrayMenuItemClick(const std::string& key) {
  constexpr std::string_view kKick = "deskKick:";
  if (key.rfind(kKick, 0) == 0) {
    int64_t id = 0;
    const char* begin = key.data() + kKick.size();
    const char* end = key.data() + key.size();
    const auto [ptr, ec] = std::from_chars(begin, end, id);
    // The whole rest of the key must be a number that fits: "deskKick:9" kicks session 9, while
    // "deskKick:", "deskKick:x" and "deskKick:9x" do nothing.
    if (ec == std::errc() && ptr == end && begin != end) kickViewer(id);
  } else if (key == "connect") {
    // The state is read at the time of the click, as it may have changed since the menu was built.
    // When not running, the window opens and no connection is started from here.
    if (d_.controller.status().state == TunnelState::running) {
      d_.controller.disconnect();
    } else {
      d_.window.show();
    }
  } else if (key == "show") {
    d_.window.show();
  } else if (key == "hide") {
    d_.window.hide();
  } else if (key == "quit") {
    quit();
  }
}

void TrayController::toggleWindow() {
  if (d_.window.visible()) {
    d_.window.hide();
  } else {
    d_.window.show();
  }
}

// The reply is only logged. The submenu changes when a new snapshot of the viewers arrives.
void TrayController::kickViewer(int64_t sessionId) {
  d_.halvern.deskStreamKick(sessionId, &alive_, [sessionId](halvern::Result<bool> r) {
    const std::string id = std::to_string(sessionId);
    if (!r.ok()) return util::Log().Warning("tray: deskStreamKick(" + id + ") failed: " + r.error().Message());
    if (!*r) util::Log().Warning("tray: deskStreamKick(" + id + ") returned ok:false");
  });
}

void TrayController::quit() {
  if (d_.onQuit) d_.onQuit();
  util::Log().Info("tray quit: starting");
  // Armed before the first step, so a step that blocks the GUI thread is covered too. The step
  // limits add up to 22 s, more than the default guard of 20 s, so the guard is what bounds the
  // whole quit. The destroy step copies its function because the tray, and d_ with it, may go
  // during that call.
  ArmQuitGuard(d_.quit.guard);
  // The steps outlive the tray: the last one destroys the window that owns it.
  auto run = std::make_shared<QuitRun>(QuitRun{{
      {"hide", [this] { d_.window.hide(); return Completed(); }, milliseconds(1000)},
      {"trayRemove", [this] { d_.backend.Hide(); return Completed(); }, milliseconds(2000)},
      {"hostUiShutdown", d_.quit.hostUiShutdown, milliseconds(3000)},
      {"disconnect", [this] { return d_.controller.disconnect(); }, milliseconds(10000)},
      {"closeAllSubWindows", d_.quit.closeAllSubWindows, milliseconds(3000)},
      {"destroyWindow", [destroy = d_.quit.destroyWindow] { destroy(); return Completed(); }, milliseconds(3000)},
  }, d_.clock, d_.quit.exit});
  RunQuitSteps(std::move(run), 0);
}

}  // namespace velmora::state

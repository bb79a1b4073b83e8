// File: app/state/tray_controller.h
//
// `TrayController`: the main window's tray icon. Its tool tip shows the
// connection state and address; its menu connects or disconnects, shows and
// hides the window, lists the remote-desktop viewers of this device with an
// entry to disconnect each, and quits through timed steps. Tool tip and menu
// are set again only when their text or signature changes (both after a
// change of language). Texts follow the locale chosen in the app, else the
// system's.
//
// Quitting never takes longer than its guard: a thread that ends the process
// with exit code 0 when the guard's time has passed, armed until the process
// ends, whatever the GUI thread is doing. GUI thread only otherwise.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/locale_controller.h"
#include "app/state/tunnel_control.h"
#include "app/util/pending.h"
#include "app/util/ui_clock.h"
#include "host/runner/tray.h"

namespace velmora::state {

// Ends the process with exit code 0 once `limit` has passed.
void ArmQuitGuard(std::chrono::milliseconds limit);

class TrayController {
 public:
  struct Window {
    std::function<void()> show;  // and focus
    std::function<void()> hide;
    std::function<bool()> visible;
  };
  struct QuitSteps {
    std::function<util::Pending<util::Unit>()> hostUiShutdown;
    std::function<util::Pending<util::Unit>()> closeAllSubWindows;
    std::function<void()> destroyWindow;
    // Ends the process with this code.
    std::function<void(int)> exit;
    std::chrono::milliseconds guard{20000};
  };
  struct Deps {
    runner::TrayBackend& backend;
    TunnelControl& controller;
    LocaleController& locale;
    bridge::Halvern& halvern;
    // Must outlive the quit, which ends after the window is destroyed.
    util::UiClock& clock;
    Window window;
    QuitSteps quit;
    std::function<void()> onQuit;  // runs first when the user quits
  };

  // Installs the icon and follows the controller, the locale and the
  // desk viewers.
  static std::unique_ptr<TrayController> setup(Deps deps);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  void onTrayMenuItemClick(const std::string& key);
  void toggleWindow();

 private:
  explicit TrayController(Deps deps);
  void initViewers();
  void onViewers(std::vector<bridge::DeskViewerInfo> viewers);
  void onLocaleChange();
  void applyIconAndMenu();
  void doApply();
  std::vector<runner::TrayEntry> buildMenu(bridge::TunnelState state);
  void kickViewer(int64_t sessionId);
  void quit();

  Deps d_;
  std::shared_ptr<const l10n::AppLocalizations> l10n_;
  bool iconSet_ = false;
  std::vector<bridge::DeskViewerInfo> viewers_;
  bridge::Subscription viewersSubscription_;
  bool applying_ = false;
  bool applyAgain_ = false;
  std::optional<QString> lastTooltip_;
  std::optional<QString> lastMenuSignature_;
  util::ChangeNotifier::ListenerId tunnelListener_ = 0;
  util::ChangeNotifier::ListenerId localeListener_ = 0;
  QObject alive_;  // context of the engine calls and continuations
};

}  // namespace velmora::state

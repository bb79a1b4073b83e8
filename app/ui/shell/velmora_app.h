// File: app/ui/shell/velmora_app.h
//
// `VelmoraApp`: the main window's root. It owns the connection and, after
// the first frame, the tray; builds the shell (look, language, the notice
// host every screen's notices use, the sign-in gate around the home page,
// pushed pages over them); hides the window on close and on Ctrl+W; stores
// the window size 300 ms after the last resize; and, when the application
// is about to quit without the tray's quit, disconnects, waiting at most
// 3 seconds.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/state/app_prefs.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/state/tray_controller.h"
#include "app/state/tunnel_control.h"
#include "app/util/ui_clock.h"
#include "host/runner/tray.h"

namespace velmora::shell {

class AuthGate;
class HomePage;

struct VelmoraAppDeps {
  state::ThemeController& theme;
  state::AppPrefs& prefs;
  state::LocaleController& locale;
  services::AppServices& services;
  bridge::Halvern& halvern;
  // Outlives the root: the tray's quit runs past the window's end.
  util::UiClock& clock;
  std::unique_ptr<state::TunnelControl> controller;
  std::optional<services::AuthUser> initialUser;
  // None: no tray (tests of the root alone).
  runner::TrayBackend* trayBackend = nullptr;
  std::function<util::Pending<util::Unit>()> closeAllSubWindows;
  // The home page's first page (HomeDeps::connectPage).
  std::function<QWidget*(HomePage& home)> connectPage;
  // The devices page (HomeDeps::devicesPage).
  std::function<QWidget*(HomePage& home)> devicesPage;
  // The messages page (HomeDeps::messagesPage).
  std::function<QWidget*(HomePage& home)> messagesPage;
  // HomeDeps::settingsPage and HomeDeps::afterFirstFrame.
  std::function<QWidget*(HomePage& home)> settingsPage;
  std::function<void(QWidget* home)> afterHomeFirstFrame;
  // HomeDeps::featuresPage and HomeDeps::publicAccessPage.
  std::function<QWidget*(HomePage& home)> featuresPage;
  std::function<QWidget*(HomePage& home, std::function<void()> onBack, bool connected,
                         std::function<void()> onGoToConnect)>
      publicAccessPage;
};

class VelmoraApp final : public QWidget {
  Q_OBJECT

 public:
  explicit VelmoraApp(VelmoraAppDeps deps, QWidget* parent = nullptr);
  ~VelmoraApp() override;

  state::TunnelControl& controller() { return *d_.controller; }
  state::TrayController* tray() const { return tray_.get(); }
  AuthGate* gate() const { return gate_; }
  HomePage* home() const { return home_; }
  bool shuttingDown() const { return shuttingDown_; }

  // The application is ending without the tray's quit.
  void shutdownOnExit();
  void hideWindowToTray();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AfterFirstFrame();
  void WatchWindow();
  void OnLocaleChanged();
  void OnResized();

  VelmoraAppDeps d_;
  HomePage* home_;
  AuthGate* gate_;
  std::unique_ptr<state::TrayController> tray_;
  bool shuttingDown_ = false;
  QWidget* watchedWindow_ = nullptr;
  util::UiClock::TimerId resizeDebounce_ = 0;
  util::ChangeNotifier::ListenerId themeListener_, localeListener_;
};

}  // namespace velmora::shell

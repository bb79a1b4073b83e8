// File: app/ui/settings/settings_page.h
//
// `SettingsPage` ("Preferences"), the home page's settings tab: the "App
// settings" card (connect on launch, launch at login, theme, language,
// disconnecting this device), the "Access methods" card (system TUN and the
// local proxy controls) and the about card. The account button joins the
// header below 720 logical pixels. The app settings card is built again on
// every change of the theme, the language, the preferences or the tunnel's
// state; the access methods keep their own state. GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/bridge/halvern/records.h"
#include "app/services/desktop_startup_service.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/setting_rows.h"
#include "app/ui/update/update_flow.h"

namespace velmora::settings {

struct SettingsPageDeps {
  FeatureDeps features;
  state::ThemeController& theme;
  state::LocaleController& locale;
  services::DesktopStartupService& startup;
  update::UpdateFlowDeps updates;
  // The account menu's button; none: no button.
  std::function<QWidget*()> accountButton;
};

class SettingsPage final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsPage(SettingsPageDeps deps, QWidget* parent = nullptr);
  ~SettingsPage() override;

  util::Pending<util::Unit> toggleLaunchOnStartup(bool on);
  util::Pending<util::Unit> confirmLogout();
  bool headerHasAccountButton() const { return narrowHeader_; }
  // The engine's view of this device, read again for each new status
  // event while connected; the empty record while not.
  const bridge::SelfStatus& selfStatus() const { return selfStatus_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void RenderHeader();
  void RenderAppSettings();
  void MaybeRefreshSelf(bool force);
  void RefreshSelf(int64_t eventSeq);

  SettingsPageDeps d_;
  std::optional<bool> launchOnStartup_;
  bridge::SelfStatus selfStatus_;
  int64_t selfStatusSeq_ = -1;
  bool narrowHeader_ = false;
  util::ChangeNotifier::ListenerId themeListener_, localeListener_, prefsListener_, connectionListener_;
  ContentHolder* header_;
  ContentHolder* appSettings_;
  QLayout* cards_;
};

}  // namespace velmora::settings

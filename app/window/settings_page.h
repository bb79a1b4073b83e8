// File: app/window/settings_page.h
//
// The main window's settings and features pages over its connection
// controller: `WindowFeatures` lends the screens the controller (as their
// FeatureConnection) and the window's remembered forwards. One lives on the
// home page, after its pages and before the controller.
#pragma once

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.h"
#include "app/services/auth_service.h"
#include "app/services/desktop_startup_service.h"
#include "app/state/app_prefs.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/mapping_forwards.h"
#include "app/ui/settings/public_access_page.h"
#include "app/ui/update/update_flow.h"

namespace velmora::window {

class WindowFeatures final : public QObject, public settings::FeatureConnection {
  // Of() finds it among the home page's children by its own type.
  Q_OBJECT

 public:
  // The one of home, made on first use.
  static WindowFeatures& Of(QWidget& home, state::TunnelController& controller, bridge::Halvern& halvern,
                            state::AppPrefs& prefs, services::PublicAccessService& publicAccess);
  WindowFeatures(state::TunnelController& controller, bridge::Halvern& halvern, state::AppPrefs& prefs,
                 services::PublicAccessService& publicAccess, QObject* parent);
  ~WindowFeatures() override;

  const bridge::TunnelStatus& status() const override { return controller_.status(); }
  bool featuresApplied() const override { return controller_.featuresReapplied(); }
  std::optional<std::string> exitNodeName() const override { return controller_.exitNodeName(); }
  util::Pending<std::optional<std::string>> approveOwnExitRoutes() override {
    return controller_.approveOwnExitRoutes();
  }
  util::Pending<std::optional<std::string>> logout() override { return controller_.logout(); }

  settings::ForwardControl& forwards() { return *forwards_; }
  settings::PublicTunnels& tunnels() { return tunnels_; }

 private:
  state::TunnelController& controller_;
  settings::ServiceTunnels tunnels_;
  util::ChangeNotifier::ListenerId listener_;
  std::unique_ptr<settings::MappingForwards> forwards_;
};

struct SettingsWindowDeps {
  WindowFeatures& features;
  bridge::Halvern& halvern;
  state::AppPrefs& prefs;
  state::ThemeController& theme;
  state::LocaleController& locale;
  services::DesktopStartupService& startup;
  update::UpdateFlowDeps updates;
  // Behind the preferences header's account menu in narrow windows; none:
  // no account button there.
  services::AuthService* auth = nullptr;
};

// Each page keeps its texts for as long as it lives.
using Texts = std::shared_ptr<const l10n::AppLocalizations>;
QWidget* NewSettingsPage(const SettingsWindowDeps& deps, Texts texts);
QWidget* NewFeaturesPage(const SettingsWindowDeps& deps, Texts texts, std::function<void()> onOpenPublicAccess);
QWidget* NewPublicAccessPage(const SettingsWindowDeps& deps, Texts texts, std::function<void()> onBack, bool connected,
                             std::function<void()> onGoToConnect);

}  // namespace velmora::window

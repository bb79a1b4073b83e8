// File: app/window/connect_page.h
//
// The main window's connect tab: the home page's first page over the
// window's connection controller, its shortcuts bound to the home page.
#pragma once

#include <QWidget>

#include <memory>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/services/app_services.h"
#include "app/services/google_oauth.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/shell/home_page.h"

namespace velmora::window {

struct ConnectPageDeps {
  state::TunnelController& controller;
  state::AppPrefs& prefs;
  bridge::Halvern& halvern;
  services::AppServices& services;
  services::UrlLauncher& launcher;
};

// The page keeps `texts` alive for as long as it lives.
QWidget* NewConnectPage(const ConnectPageDeps& deps, shell::HomePage& home,
                        std::shared_ptr<const l10n::AppLocalizations> texts);

}  // namespace velmora::window

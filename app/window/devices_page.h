// File: app/window/devices_page.h
//
// The main window's devices page: the devices package's page over the
// window's connection controller, bridge client, service API and child
// windows, with the window's ping store.
#pragma once

#include <QWidget>

#include <memory>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/services/app_services.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/shell/home_page.h"
#include "app/util/ui_clock.h"
#include "app/window/window_registry.h"

namespace velmora::window {

struct DevicesPageDeps {
  state::TunnelController& controller;
  state::AppPrefs& prefs;
  bridge::Halvern& halvern;
  services::AppServices& services;
  WindowRegistry& windows;
  util::UiClock& clock;
};

// The page keeps `texts` alive for as long as it lives.
QWidget* NewDevicesPage(const DevicesPageDeps& deps, shell::HomePage& home,
                        std::shared_ptr<const l10n::AppLocalizations> texts);

}  // namespace velmora::window

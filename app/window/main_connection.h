// File: app/window/main_connection.h
//
// The main window's connection: its controller with the message upkeep
// (received texts into `messages`, offered files counted, queued device
// removals sent to the service), as the shell sees it.
#pragma once

#include <memory>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/records.h"
#include "app/services/app_services.h"
#include "app/state/app_prefs.h"
#include "app/state/controller_tunnel.h"
#include "app/state/messages_store.h"
#include "app/util/ui_clock.h"

namespace velmora::window {

// `messages` outlives the connection.
std::unique_ptr<state::ControllerTunnel> NewMainConnection(bridge::Halvern& halvern, services::AppServices& services,
                                                           state::AppPrefs& prefs, util::UiClock& clock,
                                                           state::PersistedMessagesStore& messages,
                                                           bridge::TunnelStatus initialStatus);

}  // namespace velmora::window

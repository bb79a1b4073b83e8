// File: host/runner/launch_at_login.h
//
// `LaunchAtLoginHandler`: the channel "com.velmora/launch_at_login", only on
// the main window, through which the UI's start-at-login setting registers
// the app as an XDG autostart entry ($XDG_CONFIG_HOME/autostart/
// velmora.desktop, starting this program with --launched-at-login) and asks
// whether this launch was such a start. Statuses are the login-item
// service's: 0 not registered, 1 enabled.
#pragma once

#include <QString>

#include "host/channel/channel_host.h"
#include "types/logger/logger.h"

namespace velmora::runner {

inline constexpr const char* kLaunchAtLoginChannel = "com.velmora/launch_at_login";
inline constexpr const char* kLaunchedAtLoginFlag = "--launched-at-login";

struct LaunchAtLoginOptions {
  QString entry_path;   // the autostart entry, AutostartEntryPath() normally
  QString program;      // the absolute path of this program
  bool launched_at_login = false;
  halvern::logger::Logf logf;
};

// $XDG_CONFIG_HOME (else ~/.config) /autostart/velmora.desktop.
QString AutostartEntryPath();

// Serves the channel on registrar; every call is answered at once, on the
// GUI thread.
void ServeLaunchAtLogin(channel::Registrar& registrar, LaunchAtLoginOptions options);

}  // namespace velmora::runner

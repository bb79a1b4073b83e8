// File: host/runner/app_main.h
//
// The app process: one per user, its windows, the tray, and the engine core
// they share. Closing the last window does not end it; the tray's quit does.
// Started with --launched-at-login (the autostart entry), its main window
// stays hidden until the user asks for it.
#pragma once

#include <functional>
#include <memory>

#include "host/channel/main_queue.h"
#include "host/halvern/accessibility.h"
#include "host/halvern/bridge_api.h"
#include "host/runner/tray.h"
#include "host/runner/window_host.h"

namespace velmora::runner {

// What the application adds to the host. With `started`, the app's own
// root (registered with SetRootFactory beforehand) owns the tray icon;
// it runs once the windows exist, before the main window shows.
struct AppHooks {
  std::function<void(WindowHost& windows, TrayBackend& tray, std::shared_ptr<channel::MainQueue> main)> started;
};

// Whether this process may post input events on the X display, the first
// ask remembered in the application's settings (once the application exists).
std::function<core::AccessibilityRequest()> PostEventPermission();

// library: the bridge's maker, the engine framework's C interface when
// null (a benchmark passes a fake one).
int RunVelmora(int argc, char** argv, std::shared_ptr<core::BridgeLibrary> library = nullptr, AppHooks hooks = {});

}  // namespace velmora::runner

// File: app/window/entry.h
//
// `AppEntry`: the application's side of the velmora program. It configures
// the per-window services from the command line, gives the runner the root
// factory of every window, and, once the runner's windows exist, attaches
// the engine client and makes the window registry and channels. A child
// window's engine starts as that kind of child window; the main window's
// bootstraps (stored token, device name, preferences, start at login, the
// engine's first status and the stored user, the requests of the child
// windows, its size) and then shows the application root.
#pragma once

#include <memory>
#include <string>

#include "app/bridge/halvern/launch_options.h"
#include "app/services/app_services.h"
#include "app/util/ui_clock.h"
#include "app/window/window_registry.h"
#include "host/runner/tray.h"
#include "host/runner/window_host.h"

namespace velmora::window {

// What the windows share once the runner's windows exist.
struct EntryWindows {
  std::unique_ptr<WindowRegistry> registry;
  std::unique_ptr<WindowChannelHub> hub;
  runner::TrayBackend* tray = nullptr;
};

class AppEntry {
 public:
  // Registers the root factory; make it before the runner's windows.
  explicit AppEntry(bridge::LaunchOptions launch);
  ~AppEntry();
  AppEntry(const AppEntry&) = delete;
  AppEntry& operator=(const AppEntry&) = delete;

  // The runner's windows exist (the main one is still hidden).
  void Started(runner::WindowHost& windows, runner::TrayBackend& tray, std::shared_ptr<channel::MainQueue> main);

 private:
  QWidget* MakeRoot(const runner::WindowContext& context);

  const std::string controlUrl_;
  const std::string openWindow_;
  // Read by Started: parsing a certificate loads Qt's TLS backend, which
  // needs the application object that does not exist yet here.
  const std::string extraCA_;
  services::AppServicesConfig config_;
  // Outlives every window: the tray's quit runs past the main window's end.
  util::QtUiClock clock_;
  // Filled in by Started; the main window's root is made before.
  EntryWindows windows_;
};

}  // namespace velmora::window

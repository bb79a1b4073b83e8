// File: host/runner/tray.h
//
// The app's tray icon. `TrayBackend` is the icon itself (the system tray
// through QSystemTrayIcon: a StatusNotifierItem on D-Bus where a watcher
// runs, else an XEmbed icon); `AppTray` gives it the engine's state as its
// tool tip and the app's entries. GUI thread only.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/halvern/embedded_qv_core.h"

namespace velmora::runner {

struct TrayEntry {
  QString label;
  std::function<void()> action;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void SetToolTip(const QString& text) = 0;
  virtual void SetEntries(std::vector<TrayEntry> entries) = 0;
  virtual void Show() = 0;
};

std::unique_ptr<TrayBackend> NewSystemTray();

class AppTray {
 public:
  struct Actions {
    std::function<void()> show;
    std::function<void()> quit;
  };
  // Shows the icon and follows core's status documents until destroyed.
  AppTray(TrayBackend& backend, std::shared_ptr<core::EmbeddedQvCore> core, Actions actions);
  ~AppTray();
  AppTray(const AppTray&) = delete;
  AppTray& operator=(const AppTray&) = delete;

  // A status document: its state becomes the tool tip.
  void OnStatus(const std::string& doc);

 private:
  TrayBackend& backend_;
  const std::shared_ptr<core::EmbeddedQvCore> core_;
  std::shared_ptr<AppTray*> self_;  // cleared on destruction, for late documents
};

}  // namespace velmora::runner

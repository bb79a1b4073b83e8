// File: host/runner/tray.h
//
// The app's tray icon. `TrayBackend` is the icon itself (the system tray
// through QSystemTrayIcon: a StatusNotifierItem on D-Bus where a watcher
// runs, else an XEmbed icon); `AppTray` gives it the engine's state as its
// tool tip and the app's entries. GUI thread only.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/halvern/embedded_qv_core.h"

namespace velmora::runner {

// One menu entry: an action, a separator (no label), or a submenu (its
// children).
struct TrayEntry {
  QString label;
  std::function<void()> action;
  std::string key;
  bool enabled = true;
  bool separator = false;
  std::vector<TrayEntry> children;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void SetToolTip(const QString& text) = 0;
  virtual void SetEntries(std::vector<TrayEntry> entries) = 0;
  virtual void Show() = 0;
  // False when the icon could not be set.
  virtual bool SetIcon(const QIcon& icon) = 0;
  // Removes the icon.
  virtual void Hide() = 0;
  // Runs on a left click on the icon.
  virtual void SetOnClick(std::function<void()> on_click) = 0;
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

// File: app/services/desktop_startup_service.h
//
// `DesktopStartupService`: start at login. The login item itself is the app
// host's (channel "com.velmora/launch_at_login"); the user's choice is the
// preference "velmora.setting.launch_on_startup". At start `sync` lets the
// host's state win over the stored choice; a missing or failing host never
// fails anything: its answers read as "not known" or false. GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/util/pending.h"
#include "app/util/pref_store.h"
#include "host/channel/channel_host.h"

namespace velmora::services {

inline constexpr const char* kLaunchOnStartupPref = "velmora.setting.launch_on_startup";

class DesktopStartupService {
 public:
  // Calls a method of "com.velmora/launch_at_login".
  using Invoke = std::function<util::Pending<channel::MethodResult>(const std::string& method, channel::Value args)>;

  DesktopStartupService(std::shared_ptr<util::PrefStore> prefs, Invoke invoke);

  util::Pending<std::optional<bool>> loadPreference();
  util::Pending<util::Unit> sync();
  util::Pending<bool> wasLaunchedAtLogin();
  util::Pending<bool> setEnabled(bool enable);
  // A hook for the switches that change what the login launch carries;
  // nothing to do on this host.
  util::Pending<util::Unit> reconcileCarrier();

  std::optional<bool> lastKnownEnabled() const { return lastKnownEnabled_; }
  bool lastRequiresApproval() const { return lastRequiresApproval_; }

 private:
  util::Pending<std::optional<bool>> hostIsEnabled();
  util::Pending<bool> setHostStartup(bool enable);

  std::shared_ptr<util::PrefStore> prefs_;
  const Invoke invoke_;
  std::optional<bool> lastKnownEnabled_;
  bool lastRequiresApproval_ = false;
};

// Invoke over a window's channels.
DesktopStartupService::Invoke LaunchAtLoginInvoker(std::shared_ptr<channel::Window> window);

}  // namespace velmora::services

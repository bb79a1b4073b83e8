/*
 * Keeps the stored start-at-login choice in step with the host's login item, which it reaches
 * through the injected Invoke. In sync the host's answer overwrites the stored choice; in
 * setEnabled the host is asked first and the choice is stored after it agreed. Both leave the
 * result in lastKnownEnabled_. Their continuations capture `this`, so the service must outlive the
 * pendings it hands out.
 */
#include "app/services/desktop_startup_service.h"

#include "app/util/logger.h"

namespace velmora::services {
namespace {

using channel::MethodResult;
using halvern::Result;
using util::Pending;
using util::Unit;

std::string ErrorText(const MethodResult& r) { return r.code + " " + r.message; }

}  // namespace

DesktopStartupService::DesktopStartupService(std::shared_ptr<util::PrefStore> prefs, Invoke invoke)
    : prefs_(std::move(prefs)), invoke_(std::move(invoke)) {}

// Nothing stored is returned as none but remembered as false, so after the first load
// lastKnownEnabled_ holds a value.
Pending<std::optional<bool>> DesktopStartupService::loadPreference() {
  const std::optional<bool> stored = prefs_->GetBool(kLaunchOnStartupPref);
  lastKnownEnabled_ = stored.value_or(false);
  return Pending<std::optional<bool>>::Ready(stored);
}

Pending<std::optional<bool>> DesktopStartupService::hostIsEnabled() {
  return invoke_("isEnabled", channel::Value()).Then([](const Result<MethodResult>& r) -> std::optional<bool> {
    if (!r.ok()) {
      util::Log().Warning("login item isEnabled query failed: " + r.error().Message());
      return std::nullopt;
    }
    if (r->kind != MethodResult::Kind::kSuccess) {
      util::Log().Warning("login item isEnabled query failed: " + ErrorText(*r));
      return std::nullopt;
    }
    // A success that carries no bool, such as the string "yes", counts as not known, so sync
    // leaves the stored choice alone.
    const bool* b = r->value.As<bool>();
    return b ? std::optional<bool>(*b) : std::nullopt;
  });
}

Pending<Unit> DesktopStartupService::sync() {
  return loadPreference()
      .Then([this](const Result<std::optional<bool>>&) { return hostIsEnabled(); })
      .Then([this](const Result<std::optional<bool>>& host) -> Pending<Unit> {
        // The system's state wins; without an answer the stored choice stands.
        if (!host.ok() || !*host) return Pending<Unit>::Ready(Unit());
        // Set before the write: if storing fails, the caller gets the error while this field
        // already shows the host's state.
        lastKnownEnabled_ = **host;
        return prefs_->Set(kLaunchOnStartupPref, **host);
      });
}

Pending<bool> DesktopStartupService::wasLaunchedAtLogin() {
  return invoke_("wasLaunchedAtLogin", channel::Value()).Then([](const Result<MethodResult>& r) {
    if (!r.ok() || r->kind != MethodResult::Kind::kSuccess) {
      util::Log().Warning("wasLaunchedAtLogin native call failed: " +
                          (r.ok() ? ErrorText(*r) : r.error().Message()));
      return false;
    }
    const bool* b = r->value.As<bool>();
    return b != nullptr && *b;
  });
}

Pending<bool> DesktopStartupService::setHostStartup(bool enable) {
  const std::string wanted = enable ? "true" : "false";
  return invoke_("setEnabled", channel::Value(channel::Map{{"enable", channel::Value(enable)}}))
      .Then([this, wanted](const Result<MethodResult>& r) {
        if (!r.ok()) {
          util::Log().Error("login item setEnabled(" + wanted + ") unexpected error: " + r.error().Message());
          return false;
        }
        if (r->kind != MethodResult::Kind::kSuccess) {
          util::Log().Warning("login item setEnabled(" + wanted + ") failed: " + ErrorText(*r));
          return false;
        }
        // The host may answer with a map or with a bare bool. A map rewrites the approval flag
        // each time, a missing member reading as false: {"ok": true} gives true and clears the
        // flag.
        if (r->value.As<channel::Map>() != nullptr) {
          const channel::Value* approval = r->value.Find("requiresApproval");
          lastRequiresApproval_ = approval && approval->As<bool>() && *approval->As<bool>();
          if (lastRequiresApproval_) util::Log().Warning("login item registered; it waits for the user's approval");
          const channel::Value* ok = r->value.Find("ok");
          return ok && ok->As<bool>() && *ok->As<bool>();
        }
        const bool* b = r->value.As<bool>();
        return b != nullptr && *b;
      });
}

// Three outcomes: false when the host refused or failed, with the preference untouched; an error
// when the host agreed but the write failed; true when both worked.
Pending<bool> DesktopStartupService::setEnabled(bool enable) {
  return setHostStartup(enable).Then([this, enable](const Result<bool>& ok) -> Pending<bool> {
    if (!ok.ok() || !*ok) return Pending<bool>::Ready(false);
    return prefs_->Set(kLaunchOnStartupPref, enable).Then([this, enable](const Result<Unit>& w) -> Result<bool> {
      if (!w.ok()) return w.error();
      // Set after the write has succeeded, so a failed write leaves the earlier value.
      lastKnownEnabled_ = enable;
      return true;
    });
  });
}

Pending<Unit> DesktopStartupService::reconcileCarrier() { return Pending<Unit>::Ready(Unit()); }

// The invoker shares ownership of the window, so the window lives at least as long as a service
// built on it. The completer copied into the reply callback completes the pending returned here.
DesktopStartupService::Invoke LaunchAtLoginInvoker(std::shared_ptr<channel::Window> window) {
  return [window](const std::string& method, channel::Value args) {
    util::Completer<MethodResult> complete;
    window->InvokeMethod("com.velmora/launch_at_login", channel::MethodCall{method, std::move(args)},
                         [complete](const MethodResult& r) { complete(r); });
    return complete.pending();
  };
}

}  // namespace velmora::services

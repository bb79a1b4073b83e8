// File: feature/feature.h
//
// Optional engine features plug in without the engine depending on them.
// During start-up, before any engine object exists, each feature calls
// `Register(name)` and, when that returns true, fills hook slots (`Hook`: one
// function; `Hooks`: many) that core packages declare and consult later. The
// knob "QV_DISABLE_FEATURE" (comma-separated names) switches features off for
// the life of the process: a disabled feature neither registers nor fills
// hooks.
//
// Hook setters name their calling feature explicitly (an empty name is core
// code); calls from a disabled feature are ignored.
//
// Registration and hook filling run on the start-up thread only; afterwards
// everything here is read-only and may be read from any task without a lock.
#pragma once

#include <functional>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/httpclient/transport.h"
#include "net/httpclient/url.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"

namespace halvern::feature {

// "feature not included in this build"
const Error& ErrUnavailable();

// Registers a feature; false (and nothing registered) when it is disabled.
// Aborts with "duplicate feature registration for <name>" on a second call.
bool Register(std::string_view name);
// Whether the normalised name is disabled by "QV_DISABLE_FEATURE".
bool Disabled(std::string_view name);
// The disabled names, sorted.
std::vector<std::string> EnvDisabled();
// Whether exactly this name registered (not normalised).
bool IsRegistered(std::string_view name);
// The registered names, for the optional-features report.
std::map<std::string, bool> Registered();
// Normalises a feature name: trimmed, lower case, "qv_omit_" dropped, "_" as "-".
std::string Normalize(std::string_view name);

template <typename F>
class Hook {
 public:
  // Fills the slot; `from_feature` names the calling feature (empty: core).
  void Set(std::function<F> f, std::string_view from_feature = {}) {
    if (!from_feature.empty() && Disabled(from_feature)) return;
    if (ok_) Fatal("Set on already-set feature hook");
    if (!f) Fatal("Set with zero value");
    f_ = std::move(f);
    ok_ = true;
    owner_ = std::string(from_feature);
  }
  // Empties the slot when `feature` (not empty) filled it, so a feature that
  // failed to start leaves nothing behind.
  void RemoveSetBy(std::string_view feature) {
    if (feature.empty() || !ok_ || owner_ != feature) return;
    f_ = nullptr;
    ok_ = false;
    owner_.clear();
  }
  std::pair<std::function<F>, bool> GetOk() const { return {f_, ok_}; }
  // The function, or an empty one.
  const std::function<F>& GetOrNil() const { return f_; }
  bool IsSet() const { return ok_; }

 private:
  std::function<F> f_;
  bool ok_ = false;
  std::string owner_;
};

template <typename F>
class Hooks {
 public:
  void Add(std::function<F> f, std::string_view from_feature = {}) {
    if (!from_feature.empty() && Disabled(from_feature)) return;
    if (!f) Fatal("Add with zero value");
    fs_.push_back(std::move(f));
    owners_.emplace_back(from_feature);
  }
  // Drops every function that `feature` (not empty) added.
  void RemoveAddedBy(std::string_view feature) {
    if (feature.empty()) return;
    for (size_t i = fs_.size(); i-- > 0;) {
      if (owners_[i] != feature) continue;
      fs_.erase(fs_.begin() + static_cast<std::ptrdiff_t>(i));
      owners_.erase(owners_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  auto begin() const { return fs_.begin(); }
  auto end() const { return fs_.end(); }
  size_t size() const { return fs_.size(); }

 private:
  std::vector<std::function<F>> fs_;
  std::vector<std::string> owners_;  // parallel to fs_
};

// Process-wide hook slots with no better owner. Shapes name only what this
// build uses; feature "useproxy" fills the proxy slots, nothing else here is
// filled.
extern Hook<bool()> HookCanAutoUpdate;
extern Hook<void()> HookProxyInvalidateCache;
extern Hook<void(std::vector<std::string>)> HookProxySetSelfProxy;
// The proxy for a request (none: direct) and the chooser's error.
extern Hook<Result<std::optional<httpclient::URL>>(const httpclient::Request&)> HookProxyFromEnvironment;
// The "Proxy-Authorization" value for a proxy URL (possibly empty).
extern Hook<Result<std::string>(const httpclient::URL&)> HookProxyGetAuthHeader;
// Installs a transport's CONNECT header source and response observer.
extern Hook<void(httpclient::Transport&)> HookProxySetTransportGetProxyConnectHeader;
// Gives the persisted state a hardware attestation key when it has none;
// reports whether it changed. Unset where the platform has no such keys.
extern Hook<Result<bool>(persist::Persist&, logger::Logf)> HookGenerateAttestationKeyIfEmpty;
// The public SSH host keys kept below a state directory, in their text form.
extern Hook<Result<std::vector<std::string>>(const std::string& state_dir, logger::Logf)>
    HookGetSSHHostKeyPublicStrings;
// Reports a status line (a format and its arguments) to the service manager.
extern Hook<void(std::string_view format, logger::Args args)> HookSystemdStatus;
// Turns the embeddable server's auth key (or, without one, its OAuth
// client secret) and tags into the auth key to log in with; the shutdown
// context bounds it.
extern Hook<Result<std::string>(const Context& ctx, const std::string& key_or_secret,
                                const std::vector<std::string>& tags)>
    HookResolveAuthKey;

// True when "QV_TEST_ALLOW_AUTO_UPDATE" is exactly "1"; otherwise the
// HookCanAutoUpdate answer when set; otherwise false.
bool CanAutoUpdate();

}  // namespace halvern::feature

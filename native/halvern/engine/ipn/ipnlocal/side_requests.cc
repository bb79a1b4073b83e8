// Side requests forwarded to the coordination server, forwarding checks,
// the relay map, prefs-derived health warnings and the development write
// into the state store.
#include <cmath>

#include "base/sprintf.h"
#include "control/controlclient/auto.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/round_traffic.h"
#include "net/netmon/monitor.h"
#include "net/qvtun/wrapper.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

// Copies the client and the public node key under mu_ and sends the request after releasing it, so
// a slow server does not block the backend. The checks run in a fixed order (client, node key,
// name, value), and the first that fails gives the error.
Error LocalBackend::SetDNS(const Context& ctx, const std::string& name, const std::string& value) {
  corvcfg::SetDNSRequest req;
  req.Version = corvcfg::CapabilityVersion(1);
  req.Type = "TXT";
  req.Name = name;
  req.Value = value;
  std::shared_ptr<controlclient::Client> cc;
  {
    MutexLock l(mu_);
    cc = cc_;
    const ipn::PrefsView p = currentPrefsLocked();
    if (p.Valid() && p->Persist) req.NodeKey = p->Persist->PrivateNodeKey.Public();
  }
  if (!cc) return Errorf("not connected");
  if (req.NodeKey.IsZero()) return Errorf("no nodekey");
  if (name.empty()) return Errorf("missing 'name'");
  if (value.empty()) return Errorf("missing 'value'");
  // Only the automatic client carries side requests.
  auto ccAuto = std::dynamic_pointer_cast<controlclient::Auto>(cc);
  // A client of another type gives the same error as having none, but only after the argument
  // checks have passed.
  if (!ccAuto) return Errorf("not connected");
  return ccAuto->direct().SetDNS(ctx, req);
}

namespace {
// Null both for a null client and for one of another type, so callers need a single check.
std::shared_ptr<controlclient::Auto> autoClient(const std::shared_ptr<controlclient::Client>& cc) {
  return std::dynamic_pointer_cast<controlclient::Auto>(cc);
}
}  // namespace

// The lock covers only the copy of the client. The shared pointer keeps that client alive during
// the request even if a new start replaces cc_ meanwhile.
Error LocalBackend::SetExpirySooner(const Context& ctx, Time expiry) {
  std::shared_ptr<controlclient::Auto> cc;
  {
    MutexLock l(mu_);
    cc = autoClient(cc_);
  }
  if (!cc) return Errorf("not running");
  return cc->direct().SetExpirySooner(ctx, expiry);
}

Error LocalBackend::SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) {
  std::shared_ptr<controlclient::Auto> cc;
  {
    MutexLock l(mu_);
    cc = autoClient(cc_);
  }
  if (!cc) return Errorf("not running");
  return cc->direct().SetDeviceAttrs(ctx, attrs);
}

// This platform has nothing to check beyond reading the interface state.
Error LocalBackend::CheckIPForwarding() { return Error(); }
Error LocalBackend::CheckUDPGROForwarding() { return Error(); }

// Switches nothing on: success means only that the tun device, its name and the interface state
// could all be obtained.
Error LocalBackend::SetUDPGROForwarding() {
  // Tested before the device, so userspace mode gives its own error even when there is no tun
  // device either.
  if (sys_->IsNetstackRouter() || sys_->IsNetstack()) {
    return Errorf("UDP GRO forwarding cannot be enabled in userspace mode");
  }
  auto [tun, haveTun] = sys_->Tun.GetOK();
  if (!haveTun || !tun) return Errorf("[unexpected] unable to retrieve tun device configuration");
  if (!tun->Name().ok()) return Errorf("[unexpected] unable to determine name of the tun device");
  auto [mon, haveMon] = sys_->NetMon.GetOK();
  if (!haveMon || !mon) return Errorf("[unexpected] unable to retrieve corvane netmon configuration");
  if (!mon->InterfaceState()) return Errorf("[unexpected] unable to retrieve machine's network interface state");
  return Error();
}

std::shared_ptr<const corvcfg::ZUZUMap> LocalBackend::ZUZUMap() { return currentNode()->ZUZUMap(); }

void LocalBackend::updateSELinuxHealthWarning() { health_.SetHealthy(warnSSHSELinux()); }

// Only an explicit false raises the warning. Unset, true and invalid preferences all clear it.
void LocalBackend::updateWarnSync(const ipn::PrefsView& prefs) {
  if (prefs.Valid() && prefs->Sync.EqualBool(false)) {
    health_.SetUnhealthy(warnSyncDisabled(), {});
  } else {
    health_.SetHealthy(warnSyncDisabled());
  }
}

// Needs both settings: either one alone clears the warning, so turning one off is enough to remove
// it.
void LocalBackend::updateNoSNATExitNodeWarning(const ipn::PrefsView& prefs) {
  if (prefs.Valid() && prefs->NoSNAT && prefs->AdvertisesExitNode()) {
    health_.SetUnhealthy(warnNoSNATExitNode(), {});
  } else {
    health_.SetHealthy(warnNoSNATExitNode());
  }
}

Error LocalBackend::SetDevStateStore(const std::string& key, const std::string& value) {
#ifdef HALVERN_DEVELOPMENT
  if (!store_) return Errorf("no state store");
  // Store values include private keys (the machine key, the profiles' node keys): the length stands for the value.
  const Error err = ipn::WriteState(*store_, ipn::StateKey(key), value);
  logf_("SetDevStateStore(%q, %d bytes) = %v", key, value.size(), err);
  if (err) return err;
  MutexLock l(mu_);
  // Worked out again from the current preferences, because the value just written may be one this
  // depends on. mu_ is taken only now, after the store write.
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(currentPrefsLocked());
  return Error();
#else
  (void)key;
  (void)value;
  return Errorf("SetDevStateStore is not available in this build");
#endif
}

double roundTraffic(int64_t bytes) {
  const double v = static_cast<double>(bytes);
  // Small values stay exact: with a unit of 10, a 4 would become 0 and a 5 would become 10.
  if (bytes < 6) return v;
  double unit = 10;
  for (double limit = 1000; unit < 100000000 && v >= limit; limit *= 10) unit *= 10;
  return std::round(v / unit) * unit;
}

}  // namespace halvern::ipnlocal

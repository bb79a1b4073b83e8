// The local API's operations. Each answers what "nothing configured" means
// until the behaviour behind it lands.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

// Filled in with the deadlock probe.
std::function<void()> LocalBackend::CheckDeadlocks() {
  return [] {};
}

// Filled in with status reporting; until then the state alone.
void LocalBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  const std::string state(ipn::StateName(State()));
  sb.MutateStatus([&](ipnstate::Status* st) { st->BackendState = state; });
}

ipn::PrefsView LocalBackend::Prefs() {
  MutexLock lk(mu_);
  return stripKeysFromPrefs(currentPrefsLocked());
}

// Filled in with the app connector.
Error LocalBackend::MaybeClearAppConnector(const ipn::MaskedPrefs&) { return Error(); }

bool LocalBackend::StateStoreUnhealthy() { return health_.IsUnhealthy(ipn::StateStoreHealth()); }

// Filled in with the reset of authentication state.
Error LocalBackend::ResetAuth() { return Errorf("reset-auth not available"); }

std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapNoPeers() {
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) return nullptr;
  auto copy = std::make_shared<netmap::NetworkMap>(*nm);
  copy->Peers = wire::List<corvcfg::NodeView>();
  return copy;
}

// Filled in with who-is lookups.
std::optional<LocalBackend::WhoIsResult> LocalBackend::WhoIs(const std::string&, const netip::AddrPort&) {
  return std::nullopt;
}
std::optional<LocalBackend::WhoIsResult> LocalBackend::WhoIsNodeKey(const key::NodePublic&) { return std::nullopt; }

std::optional<corvcfg::PeerCapMap> LocalBackend::PeerCaps(const netip::Addr& src) {
  return currentNode()->PeerCaps(src);
}
std::optional<corvcfg::PeerCapMap> LocalBackend::PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) {
  return currentNode()->PeerCapsForIP(src, dst);
}
std::optional<corvcfg::PeerCapMap> LocalBackend::PeerCapsForService(const netip::Addr& src,
                                                                    const corvcfg::ServiceName& service) {
  return currentNode()->PeerCapsForService(src, service);
}

// Filled in with device attributes; no coordination client carries them
// yet.
Error LocalBackend::SetDeviceAttrs(const Context&, const corvcfg::AttrUpdate&) { return Errorf("not running"); }

bool LocalBackend::IsNetstack() { return sys_ != nullptr && sys_->IsNetstack(); }
usermetric::Registry* LocalBackend::UserMetricsRegistry() {
  return sys_ != nullptr ? sys_->UserMetricsRegistry() : nullptr;
}

// This platform reports no forwarding problem.
Error LocalBackend::CheckIPForwarding() { return Error(); }
Error LocalBackend::CheckUDPGROForwarding() { return Error(); }
Error LocalBackend::SetUDPGROForwarding() { return Errorf("UDP GRO forwarding cannot be enabled in userspace mode"); }

// No log-flush function is installed in this system.
void LocalBackend::TryFlushLogs() {}

// Filled in with component debug logging.
Time LocalBackend::GetComponentDebugLogging(const std::string&) { return Time(); }

std::string LocalBackend::HealthOverallError() {
  Error err = health_.OverallError();
  return err ? err.Message() : "";
}

// Filled in with the operator preference.
std::string LocalBackend::OperatorUserID() { return ""; }

}  // namespace halvern::ipnlocal

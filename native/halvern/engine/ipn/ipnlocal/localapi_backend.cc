// The local API's operations. Each answers what "nothing configured" means
// until the behaviour behind it lands.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

// Answers the local API's simple questions from state the backend already holds. Prefs are read
// under mu_ and stripped of keys before they leave; map and capability questions go to the current
// node without taking mu_ here. When sys_ or the map is absent the answer is false or null, not an
// error.
ipn::PrefsView LocalBackend::Prefs() {
  MutexLock lk(mu_);
  return stripKeysFromPrefs(currentPrefsLocked());
}

bool LocalBackend::StateStoreUnhealthy() { return health_.IsUnhealthy(ipn::StateStoreHealth()); }

std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapNoPeers() {
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) return nullptr;
  // The stored map is shared and const, so the peers are dropped from a copy and other holders
  // keep theirs.
  auto copy = std::make_shared<netmap::NetworkMap>(*nm);
  copy->Peers = wire::List<corvcfg::NodeView>();
  return copy;
}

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

bool LocalBackend::IsNetstack() { return sys_ != nullptr && sys_->IsNetstack(); }
usermetric::Registry* LocalBackend::UserMetricsRegistry() {
  return sys_ != nullptr ? sys_->UserMetricsRegistry() : nullptr;
}

// No log-flush function is installed in this system.
void LocalBackend::TryFlushLogs() {}

// A nil error becomes the empty string.
std::string LocalBackend::HealthOverallError() {
  Error err = health_.OverallError();
  return err ? err.Message() : "";
}

}  // namespace halvern::ipnlocal

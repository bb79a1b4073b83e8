#include "ipn/ipnlocal/peer_wg_state.h"

#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {

namespace {

clientmetric::Metric* wgStateGauge(ipn::PeerWireGuardState st) {
  static clientmetric::Metric* const gauges[] = {
      nullptr,
      *clientmetric::Default().GetOrCreate("localbackend_peer_wireguard_state_handshake", clientmetric::Type::kGauge),
      *clientmetric::Default().GetOrCreate("localbackend_peer_wireguard_state_established",
                                           clientmetric::Type::kGauge),
      *clientmetric::Default().GetOrCreate("localbackend_peer_wireguard_state_expired", clientmetric::Type::kGauge),
  };
  return st.value() < 4 ? gauges[st.value()] : nullptr;
}

}  // namespace

std::optional<corvcfg::StableNodeID> peerWireGuardStates::StableIDOf(const key::NodePublic& k) const {
  MutexLock l(mu_);
  if (auto it = idByKey_.find(k); it != idByKey_.end()) return it->second;
  return std::nullopt;
}

bool peerWireGuardStates::Record(const key::NodePublic& k, const corvcfg::StableNodeID& sid,
                                 ipn::PeerWireGuardState st, Time t) {
  MutexLock l(mu_);
  auto cur = byID_.find(sid);
  if (st == ipn::PeerWireGuardStateNone) {
    if (cur == byID_.end()) return false;
    if (auto* g = wgStateGauge(cur->second.PeerWireGuardState)) g->Add(-1);
    byID_.erase(cur);
    idByKey_.erase(k);
    return true;
  }
  if (cur != byID_.end() && cur->second.PeerWireGuardState == st) return false;
  if (cur != byID_.end()) {
    if (auto* g = wgStateGauge(cur->second.PeerWireGuardState)) g->Add(-1);
  }
  byID_[sid] = ipn::PeerState{st, t};
  idByKey_[k] = sid;
  if (auto* g = wgStateGauge(st)) g->Add(1);
  return true;
}

std::map<corvcfg::StableNodeID, ipn::PeerState> peerWireGuardStates::All() const {
  MutexLock l(mu_);
  return byID_;
}

}  // namespace halvern::ipnlocal

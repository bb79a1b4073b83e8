// File: ipn/ipnlocal/peer_wg_state.h
//
// The WireGuard session state of each peer, as the engine last reported it,
// by stable node ID, with the node key each report named. Peers in state
// None are not kept. The three per-state gauges count the peers kept.
//
// Thread safety. Any method may be called from any task. mu_ guards both
// tables and is below every other lock: the backend records and reads with
// its own mu_ held, so that a report and the notification telling of it
// stay in one order for every watcher, and the table calls nothing while
// holding mu_.
//
// Lifetime. A member of the backend; it hands out no callbacks.
#pragma once

#include <map>
#include <optional>

#include "base/mutex.h"
#include "corvcfg/ids.h"
#include "ipn/notify.h"
#include "types/key/node.h"

namespace halvern::ipnlocal {

class peerWireGuardStates {
 public:
  // The stable ID the last kept report for k named; nullopt otherwise.
  std::optional<corvcfg::StableNodeID> StableIDOf(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // Records that peer (k, sid) entered state st at t; false when that
  // changes nothing (the same state again, or None for a peer not kept).
  bool Record(const key::NodePublic& k, const corvcfg::StableNodeID& sid, ipn::PeerWireGuardState st, Time t)
      HV_EXCLUDES(mu_);
  // Every kept peer's state.
  std::map<corvcfg::StableNodeID, ipn::PeerState> All() const HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<corvcfg::StableNodeID, ipn::PeerState> byID_ HV_GUARDED_BY(mu_);
  std::map<key::NodePublic, corvcfg::StableNodeID> idByKey_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal

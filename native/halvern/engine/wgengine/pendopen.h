// File: wgengine/pendopen.h
//
// Explains TCP connections this node opens toward the mesh that go
// unanswered. Every outgoing SYN the filter lets through starts a 5-second
// watch of its flow; the peer's SYN or RST, or an in-band reject, ends it.
// When the watch expires the engine's view of the target (no peer, no disco
// key, no relay, unknown to WireGuard, offline) is logged in one line.
//
// The tracker guards its flows with the engine's mutex, which it takes by
// reference and which must outlive it; the engine destroys the tracker (which
// stops its timers) before that mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/node.h"
#include "net/flowtrack/flowtrack.h"
#include "net/packet/packet.h"
#include "net/packet/qvmp.h"
#include "net/qvtun/wrapper.h"
#include "qvtime/clock.h"
#include "syncs/atomic_value.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filter.h"

namespace halvern::wgengine {

// The engine's lookups the diagnosis needs.
struct PendOpenLookups {
  // The peer node owning an address; an empty view when none.
  std::function<corvcfg::NodeView(const netip::Addr&)> peer_for_ip;
  // Whether the WireGuard device has a peer for the node key.
  std::function<bool(const key::NodePublic&)> wg_has_peer;
  // The magic socket's text of the last receive activity from a node key.
  std::function<std::string(const key::NodePublic&)> last_recv_activity;
};

class PendingOpenTracker : public std::enable_shared_from_this<PendingOpenTracker> {
 public:
  static constexpr Duration kOpenTimeout = 5 * kSecond;

  static std::shared_ptr<PendingOpenTracker> New(Mutex& mu, logger::Logf logf, std::shared_ptr<qvtime::Clock> clock,
                                                 PendOpenLookups lookups);
  ~PendingOpenTracker();
  PendingOpenTracker(const PendingOpenTracker&) = delete;
  PendingOpenTracker& operator=(const PendingOpenTracker&) = delete;

  // Installs both hooks on the wrapper unless QV_DEBUG_CONNECT_FAILURES is
  // off (it is on by default).
  void InstallHooks(qvtun::Wrapper& w);

  // Outbound, after the filter accepted: watches a connection request.
  // Always Accept.
  filter::Response TrackOpenPostFilterOut(const packet::Parsed& p) HV_EXCLUDES(mu_);
  // Inbound, before the filter: ends watches and consumes in-band rejects
  // (other than app-connector transit notices).
  filter::Response TrackOpenPreFilterIn(const packet::Parsed& p) HV_EXCLUDES(mu_);

  // Replaces the observer of rejected and unanswered connections; returns
  // the previous one.
  qvtun::ConnRejectObserver SetConnRejectCallback(qvtun::ConnRejectObserver cb);

 private:
  enum class Class { kTimeout, kNoPeer, kUnreachable, kSilent };
  struct Pending {
    std::shared_ptr<qvtime::TimerController> timer;
    packet::CorvaneRejectReason problem;
  };

  PendingOpenTracker(Mutex& mu, logger::Logf logf, std::shared_ptr<qvtime::Clock> clock, PendOpenLookups lookups);

  bool RemoveFlow(const flowtrack::Tuple& f) HV_EXCLUDES(mu_);
  void NoteFlowProblemFromPeer(const flowtrack::Tuple& f, packet::CorvaneRejectReason r) HV_EXCLUDES(mu_);
  void OnOpenTimeout(const flowtrack::Tuple& f) HV_EXCLUDES(mu_);
  Class DiagnoseOpenTimeout(const flowtrack::Tuple& f, packet::CorvaneRejectReason problem);
  void NotifyOpenTimeout(const flowtrack::Tuple& f, packet::CorvaneRejectReason problem, Class c);
  void Notify(qvtun::ConnRejectEvent e);
  std::string DurFmt(const Time& t);

  Mutex& mu_;
  const logger::Logf logf_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const PendOpenLookups lookups_;
  std::unordered_map<flowtrack::Tuple, Pending, flowtrack::TupleHash> pend_open_ HV_GUARDED_BY(mu_);
  syncs::AtomicValue<qvtun::ConnRejectObserver> conn_reject_;
};

}  // namespace halvern::wgengine

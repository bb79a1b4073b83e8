// File: ipn/ipnlocal/peerapi_listener.h
//
// peerAPIListeners: the peer API server of one backend and its listeners,
// one per address of the node in the current map, with the address-to-port
// table the userspace stack reads. The backend owns one, opens the
// listeners after each engine reconfiguration and closes them when it
// leaves the running state or shuts down; its peer API methods forward to
// the component, which reaches the backend only through its Host.
//
// Thread safety. Every method may be called from any task. mu_ guards the
// server and the listeners. Lock order: the backend's mu_, then mu_ (the
// backend opens and closes the listeners with its lock held); while
// holding mu_ the component calls nothing of its Host but the log function. The port table is
// replaced whole under mu_ and read without it.
//
// Lifetime. The backend makes it in init() and holds it to its end. The
// server holds the peer API's view of the backend weakly; the listeners'
// accept loops take neither lock, so closing them under mu_ cannot wait on
// a caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "ipn/peerapi/backend.h"
#include "ipn/peerapi/server.h"
#include "net/connlimit/conn_limiter.h"
#include "net/connlimit/limits.h"
#include "net/httpserve/httpserve.h"
#include "net/netip/netip.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::ipnlocal {

class peerAPIListeners {
 public:
  // What the listeners need of the backend; set once, then only read.
  struct Host {
    logger::Logf logf;
    // The backend as the peer API server sees it, holding it weakly.
    std::shared_ptr<peerapi::Backend> backend;
    // The in-network resolver for the DNS route; null without one.
    std::function<std::shared_ptr<peerapi::peerDNSQueryHandler>()> resolver;
    // Whether the engine runs only on its userspace stack.
    std::function<bool()> onlyNetstack;
  };

  explicit peerAPIListeners(Host host);
  peerAPIListeners(const peerAPIListeners&) = delete;
  peerAPIListeners& operator=(const peerAPIListeners&) = delete;

  // The connection cap and HTTP deadlines; set before the first listener.
  void SetListenerSettings(const connlimit::Limits& limits, const httpserve::Options& http);

  // Serves the peer API on each address of nm, unless the listeners
  // already match them; whether it opened new listeners.
  bool Update(const netmap::NetworkMap& nm) HV_EXCLUDES(mu_);
  // Stops the server and the listeners and forgets the ports.
  void Close() HV_EXCLUDES(mu_);

  // The peer API port of an own address.
  std::pair<uint16_t, bool> Port(const netip::Addr& ip) const;
  // The listener of an own address; null when there is none.
  std::shared_ptr<peerapi::Listener> ListenerFor(const netip::Addr& ip) HV_EXCLUDES(mu_);
  // In address order.
  std::vector<std::shared_ptr<peerapi::Listener>> Listeners() HV_EXCLUDES(mu_);

 private:
  void closeLocked() HV_REQUIRES(mu_);

  const Host host_;
  // Counts across servers: a reopened server keeps the connections served.
  connlimit::Limiter limiter_{"peerapi"};
  httpserve::Options http_;
  syncs::AtomicValue<std::shared_ptr<const std::map<netip::Addr, uint16_t>>> ports_;

  Mutex mu_;
  std::shared_ptr<peerapi::Server> server_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<peerapi::Listener>> listeners_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal

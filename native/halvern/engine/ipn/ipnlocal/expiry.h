// File: ipn/ipnlocal/expiry.h
//
// expiryManager: stops the use of peers whose node keys expired before the
// coordination server sends a new map, and says when the next key expires,
// against the local clock corrected by the server's clock.
//
// onControlTime runs on the event bus's delivery task; flagExpiredPeers and
// nextPeerExpiry run under the local backend's lock, which also guards the
// set of peers already reported.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_set>

#include "base/time.h"
#include "corvcfg/ids.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"

namespace halvern::ipnlocal {

// A corrected time before this instant (2023-01-10 17:51:06 UTC) means the
// clock is broken.
Time flagExpiredPeersEpoch();

class expiryManager {
 public:
  // Subscribes to the server time the coordination client publishes on bus.
  // A null clock is the system clock.
  static std::shared_ptr<expiryManager> New(logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus,
                                            std::shared_ptr<qvtime::Clock> clock = nullptr);
  ~expiryManager();
  expiryManager(const expiryManager&) = delete;
  expiryManager& operator=(const expiryManager&) = delete;

  // Learns the server's clock; a skew of a minute or less counts as none.
  void onControlTime(Time server);
  // Replaces each peer whose key expired by the corrected now with a
  // clone that cannot be used: no endpoints, no home relay, a marker key.
  void flagExpiredPeers(netmap::NetworkMap& nm, Time local_now);
  // The earliest key expiry still to come, the self node's included; zero
  // when there is none. When the server is behind and that expiry has
  // already passed by the local clock, local_now + 30 s instead.
  Time nextPeerExpiry(const netmap::NetworkMap* nm, Time local_now);
  // Detaches from the bus (at backend shutdown).
  void close();

  Duration clockDelta() const { return Duration(clockDelta_.load()); }

 private:
  expiryManager(logger::Logf logf, std::shared_ptr<qvtime::Clock> clock)
      : logf_(std::move(logf)), clock_(std::move(clock)) {}

  std::unordered_set<corvcfg::StableNodeID> previouslyExpired_;
  std::atomic<int64_t> clockDelta_{0};  // nanoseconds, server minus local
  const logger::Logf logf_;
  const std::shared_ptr<qvtime::Clock> clock_;
  std::shared_ptr<eventbus::Client> eventClient_;
};

}  // namespace halvern::ipnlocal

// File: qvnet/registry.h
//
// The listener registry a Server shares with its listeners, so a listener
// can close itself whatever task holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "qvnet/qvnet.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "types/logger/logger.h"

namespace halvern::qvnet {

struct registry {
  Mutex mu;
  std::map<listenKey, std::shared_ptr<listener>> listeners HV_GUARDED_BY(mu);
  uint16_t nextEphemeralPort HV_GUARDED_BY(mu) = 0;
  std::map<uint64_t, FallbackTCPHandler> fallbackTCPHandlers HV_GUARDED_BY(mu);
  uint64_t nextHandle HV_GUARDED_BY(mu) = 0;
  // Set by Start before any flow arrives; raised by Close.
  DoneChan shutdown;
  // The server's own log (for the unaccepted-connection line).
  logger::Logf logf;
};

// The clock of hand-over and auth-loop waits.
std::shared_ptr<qvtime::Clock> serverClock();

}  // namespace halvern::qvnet

// File: ipn/ipnlocal/component_logging.h
//
// Verbose logging of one component ("magicsock", "syspolicy") for a while:
// the deadline is remembered in the state store across restarts and a timer
// turns the logging off again when it passes.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// deadlines and timers and is held while a component is switched, so that
// switches and deadlines stay in one order; it is independent of the
// backend's mu_ (taken without it) and the switches it calls into (the magic
// socket's, the policy client's) take only their own locks.
//
// Lifetime. Held by the backend through std::shared_ptr; its timers hold it
// weakly. The system container and policy client it is given outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "ipn/state_store.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::qvd {
class System;
}

namespace halvern::ipnlocal {

class componentDebugLogging final : public std::enable_shared_from_this<componentDebugLogging> {
 public:
  componentDebugLogging(logger::Logf logf, std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<ipn::StateStore> store,
                        qvd::System* sys, policyclient::Client* polc)
      : logf_(std::move(logf)), clock_(std::move(clock)), store_(std::move(store)), sys_(sys), polc_(polc) {}

  // Logs component verbosely until then; a time not in the future turns it
  // off. "unknown component %q" for a component without a switch.
  Error Set(const std::string& component, Time until) HV_EXCLUDES(mu_);
  // The deadline in force; zero when there is none.
  Time Get(const std::string& component) HV_EXCLUDES(mu_);

 private:
  struct state {
    Time until;
    std::shared_ptr<qvtime::TimerController> timer;
  };

  const logger::Logf logf_;
  const std::shared_ptr<qvtime::Clock> clock_;
  const std::shared_ptr<ipn::StateStore> store_;
  qvd::System* const sys_;
  policyclient::Client* const polc_;
  Mutex mu_;
  std::map<std::string, state> until_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal

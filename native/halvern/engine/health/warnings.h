// File: health/warnings.h
//
// The built-in Warnables, which the tracker derives from the facts the
// engine feeds it (the backend's state, the map long-poll, the home relay,
// frames from relays, versions, login errors, the coordination server's
// messages). Each is created once per process on first use; apart from the
// four subsystem Warnables, none is in the registered table.
//
// Thresholds of the evaluation: warming-up lasts 5 s after want-running
// turns on; a connected home relay silent for 125 s or more has timed out;
// a map poll that ended more than 10 s ago is out of sync; no map response
// for more than 125 s (rounded to whole seconds) is a timeout; a noise dial
// less than 120 s after the previous one is recent.
#pragma once

#include "base/time.h"
#include "health/health.h"

namespace halvern::health {

inline constexpr Duration kWarmingUpPeriod = 5 * kSecond;
inline constexpr Duration kZUZUTimeout = 125 * kSecond;
inline constexpr Duration kMapPollGrace = 10 * kSecond;
inline constexpr Duration kMapResponseTimeout = 125 * kSecond;
inline constexpr Duration kNoiseDialRecent = 120 * kSecond;
inline constexpr Duration kSelfCheckInterval = 60 * kSecond;

const Warnable* UpdateAvailableWarnable();           // "update-available"
const Warnable* SecurityUpdateAvailableWarnable();   // "security-update-available"
const Warnable* UnstableWarnable();                  // "is-using-unstable-version"
const Warnable* NetworkStatusWarnable();             // "network-status"
const Warnable* IPNStateWarnable();                  // "wantrunning-false"
const Warnable* LocalLogConfigWarnable();            // "local-log-config-error"
const Warnable* LoginStateWarnable();                // "login-state"
const Warnable* NotInMapPollWarnable();              // "not-in-map-poll"
const Warnable* NoZUZUHomeWarnable();                // "no-zuzu-home"
const Warnable* NoZUZUConnectionWarnable();          // "no-zuzu-connection"
const Warnable* ZUZUTimeoutWarnable();               // "zuzu-timed-out"
const Warnable* ZUZURegionErrorWarnable();           // "zuzu-region-error"
const Warnable* NoUDP4BindWarnable();                // "no-udp4-bind"
const Warnable* MapResponseTimeoutWarnable();        // "mapresponse-timeout"
const Warnable* TLSConnectionFailedWarnable();       // "tls-connection-failed"
const Warnable* MagicsockReceiveFuncWarnable();      // "magicsock-receive-func-error"
const Warnable* TestWarnable();                      // "test-warnable"
const Warnable* ApplyDiskConfigWarnable();           // "apply-disk-config"
const Warnable* WarmingUpWarnable();                 // "warming-up"
const Warnable* IPForwardingWarnable();              // "ip-forwarding-off"

}  // namespace halvern::health

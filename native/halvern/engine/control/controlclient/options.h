// File: control/controlclient/options.h
//
// What the backend hands the coordination client when it creates one:
// `Options`, the construction record of `NewDirect` (and of the automatic
// client that owns a Direct), with the two small interfaces it names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/controlclient/noise_client.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/map.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/transport.h"
#include "net/netip/netip.h"
#include "net/qvdial/qvdial.h"
#include "net/tlsconn/certificate.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "util/eventbus/eventbus.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::controlclient {

class Observer;

// Answers the pings the coordination server asks for; the backend
// implements it.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                            int size) = 0;
};

// Holds the server's latest dial plan; the backend passes an atomic
// holder. May be called from any task.
class ControlDialPlanner {
 public:
  virtual ~ControlDialPlanner() = default;
  // The current plan, none when there is none.
  virtual std::shared_ptr<const corvcfg::ControlDialPlan> Load() const = 0;
  virtual void Store(std::shared_ptr<const corvcfg::ControlDialPlan> plan) = 0;
};

struct Options {
  persist::Persist Persist;  // the zero state when empty
  // Asked at every registration, map request and Noise client creation.
  std::function<Result<key::MachinePrivate>()> GetMachinePrivateKey;  // required
  std::string ServerURL;                                             // required
  std::string AuthKey;  // plain, or wrapped with a network-lock credential
  std::shared_ptr<qvtime::Clock> Clock;  // none: the system clock
  // The initial host description; its NetInfo becomes the initial network
  // conditions. None: a fresh one of this host.
  std::optional<corvcfg::Hostinfo> Hostinfo;
  key::DiscoPublic DiscoPublicKey;
  std::shared_ptr<policyclient::Client> PolicyClient;  // none: defaults for every setting
  logger::Logf Logf;                                   // already prefixed; none: the standard logger
  // Replaces the HTTPS client built from the options, used as it is.
  std::shared_ptr<httpclient::Transport> HTTPTestClient;
  // Replaces the Noise client; a random server Noise key comes with it, so
  // no key fetch or Noise dial happens.
  std::shared_ptr<NoiseClient> NoiseTestClient;
  std::vector<std::string> DebugFlags;  // sent in every map request
  health::Tracker HealthTracker;
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;  // extra roots for TLS to the server
  std::function<void(const std::string& url)> PopBrowserURL;  // none: such URLs are only logged
  std::shared_ptr<qvdial::Dialer> Dialer;                     // required, with a network monitor
  httpapi::Handler C2NHandler;  // serves control-to-node requests that arrive as pings
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;  // none: a new, all-off set
  std::shared_ptr<eventbus::Bus> Bus;                 // required
  bool SkipStartForTests = false;
  bool StartPaused = false;
  // Receives the automatic client's reports; none: nothing is reported.
  std::shared_ptr<controlclient::Observer> Observer;
  std::shared_ptr<controlclient::Pinger> Pinger;  // none: server-requested pings go unanswered
  std::shared_ptr<ControlDialPlanner> DialPlan;  // none: no dial plan is kept
  std::function<void()> Shutdown;  // run when the automatic client shuts down
  // Directory of certificate identities for signing registrations; empty:
  // none, so requests go unsigned.
  std::string IdentityStoreDir;
};

}  // namespace halvern::controlclient

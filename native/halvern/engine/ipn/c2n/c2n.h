// File: ipn/c2n/c2n.h
//
// Control-to-node requests: the coordination server sends an HTTP request
// inside a ping; the node answers it from this process-wide table of
// handlers. Handlers are registered during process start-up (a second
// registration of one method and path aborts with "c2n: duplicate handler
// for %q") and only read afterwards.
//
//   c2n::RegisterC2N("POST /wol", handleC2NWoL);   // method and path
//   c2n::RegisterC2N("/echo", handleC2NEcho);      // any method
//
// Handlers see the backend through `Backend`, a narrow interface the
// engine's backend implements; several pings may be answered at once, so
// every operation takes the backend's own locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/messages.h"
#include "health/health.h"
#include "ipn/prefs.h"
#include "net/httpapi/httpapi.h"
#include "net/netmon/monitor.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::c2n {

// What control-to-node handlers need of the backend.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual logger::Logf Logf() = 0;
  virtual std::shared_ptr<qvtime::Clock> Clock() = 0;
  // The preferences without their private keys.
  virtual ipn::PrefsView Prefs() = 0;
  // A copy of the current network map with its peers; null before the first.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() = 0;
  // A network map built from resp with the node's persisted state; that
  // state, keys included, never leaves the backend.
  virtual Result<std::shared_ptr<const netmap::NetworkMap>> NetmapFromMapResponseForDebug(
      const Context& ctx, const corvcfg::MapResponse& resp) = 0;
  // Whether a log-flush function is wired up, and running it.
  virtual bool HasLogFlusher() = 0;
  virtual void TryFlushLogs() = 0;
  virtual Error SetComponentDebugLogging(const std::string& component, Time until) = 0;
  // The health tracker's state; none without a tracker.
  virtual std::optional<health::State> HealthTrackerState() = 0;
  // The network monitor; may be null.
  virtual std::shared_ptr<netmon::Monitor> NetMon() = 0;
};

using Handler = std::function<void(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r)>;

// Registers fn under "METHOD /path" or "/path" (any method). Start-up only.
void RegisterC2N(std::string_view pattern, Handler fn);
// The handler registered under exactly this pattern; empty when none.
Handler LookupC2N(std::string_view pattern);

// Answers r from the table: (method, path), then (any method, path); else
// 405 "bad method" for a known path and 400 "unknown c2n path".
void Dispatch(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r);

// Registers the core handlers (echo, log flush, debug routes); once per
// process, later calls do nothing.
void RegisterCoreHandlers();

// "Content-Type: application/json", then js and a line feed.
void writeJSONText(httpapi::ResponseWriter& w, std::string_view js);

// The handler's time limit from "C2n-Handler-Timeout": 60 s when empty; a
// text that does not parse gives zero (the limit has passed at once).
Duration handlerTimeout(std::string_view header);

// Reads r's body to its end; more than limit bytes is an error.
Result<std::string> readBody(const httpapi::Request& r, size_t limit);

// The value of key from the query, then from a form-encoded body (all
// values, query first).
std::vector<std::string> formValues(const httpapi::Request& r, std::string_view key);

// Whether name is a top-level field that clearNetmapField can clear.
bool isNetmapField(std::string_view name);
// Clears the named field of nm; false for an unknown name.
bool clearNetmapField(netmap::NetworkMap& nm, std::string_view name);

}  // namespace halvern::c2n

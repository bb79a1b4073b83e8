// File: ipn/localapi/localapi.h
//
// The local API: an HTTP/1.1 handler for "/localapi/v0/..." requests served
// inside the process. Routes live in one process-wide table filled at
// start-up (RegisterCoreRoutes and the Register calls of other packages)
// before the first Handler exists, and read without a lock afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/localapi/backend.h"
#include "net/httpapi/httpapi.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "util/eventbus/eventbus.h"

namespace halvern::localapi {

class Handler;

using LocalAPIHandler = std::function<void(Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r)>;

// Adds a route: an exact name ("status") or a prefix ending in "/"
// ("files/"). forwardable marks routes the device web client may forward.
// A duplicate name, or a registration after the first Handler was made,
// aborts the process.
void Register(std::string_view name, LocalAPIHandler fn, bool forwardable = false);
// Registers the routes of this package; call once at start-up.
void RegisterCoreRoutes();
// Registers the network-lock routes ("qka/..."); call once at start-up,
// beside RegisterCoreRoutes.
void RegisterNetworkLockRoutes();
// Registers the network, peer, profile and feature routes; call once at
// start-up, beside RegisterCoreRoutes.
void RegisterNetworkRoutes();
// Registers the debug routes; call once at start-up, beside
// RegisterCoreRoutes.
void RegisterDebugRoutes();
// Registers "drive/fileserver-address" and "drive/shares"; once at start-up.
void RegisterDriveRoutes();
// Registers "policy/"; once at start-up.
void RegisterPolicyRoute();
// Whether the route is registered and forwardable.
bool IsForwardable(std::string_view name);

// Writes {"error": <text>} with status 500; a nil error gives "unexpected
// nil error".
void WriteErrorJSON(httpapi::ResponseWriter& w, const Error& err);

// Published on the event bus when a local caller asks the process to shut
// down.
struct Shutdown {
  static constexpr std::string_view kTypeName = "localapi.Shutdown";
};

class Handler {
 public:
  Handler();

  bool PermitRead = false;
  bool PermitWrite = false;
  bool PermitCert = false;
  std::shared_ptr<const ipnauth::Actor> Actor;

  Handler& set_backend(std::shared_ptr<Backend> b) {
    b_ = std::move(b);
    return *this;
  }
  Handler& set_logf(logger::Logf logf) {
    logf_ = std::move(logf);
    return *this;
  }
  Handler& set_backend_log_id(logid::PublicID id) {
    backendLogID_ = id;
    return *this;
  }
  Handler& set_clock(std::shared_ptr<qvtime::Clock> c) {
    clock_ = std::move(c);
    return *this;
  }
  Handler& set_event_bus(std::shared_ptr<eventbus::Bus> bus) {
    eventBus_ = std::move(bus);
    return *this;
  }

  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r);

  template <typename... A>
  void Logf(std::string_view format, const A&... args) const {
    logf_(format, args...);
  }
  const logger::Logf& logf() const { return logf_; }
  Backend* LocalBackend() const { return b_.get(); }
  const logid::PublicID& backendLogID() const { return backendLogID_; }
  qvtime::Clock& clock() const { return *clock_; }
  const std::shared_ptr<eventbus::Bus>& eventBus() const { return eventBus_; }

 private:
  std::shared_ptr<Backend> b_;
  logger::Logf logf_;
  logid::PublicID backendLogID_;
  std::shared_ptr<qvtime::Clock> clock_;
  std::shared_ptr<eventbus::Bus> eventBus_;
};

// (route, matched route for logging, found). The query is not part of path.
std::tuple<LocalAPIHandler, std::string, bool> handlerForPath(std::string_view path);
// Empty or exactly "local-corvaned.sock".
bool validHost(std::string_view host);

}  // namespace halvern::localapi

// File: client/web/local_client.h
//
// The calls the device web client makes into the engine's local API, as an
// interface so that tests can stand in for the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "corvcfg/messages.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/login_profile.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/start_options.h"
#include "net/httpclient/message.h"
#include "runtime/context.h"
#include "types/apitype/apitype.h"

namespace halvern::local {
class Client;
}

namespace halvern::web {

// One notification stream; Close ends it once.
class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  virtual Result<ipn::Notify> Next() = 0;
  virtual Error Close() = 0;
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view remote_addr) = 0;
  // query: "" or "?peers=false".
  virtual Result<ipnstate::Status> status(const Context& ctx, std::string_view query) = 0;
  virtual Result<ipn::Prefs> GetPrefs(const Context& ctx) = 0;
  virtual Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) = 0;
  virtual Error Start(const Context& ctx, const ipn::Options& opts) = 0;
  virtual Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> ProfileStatus(const Context& ctx) = 0;
  virtual Result<std::vector<corvcfg::FilterRule>> DebugPacketFilterRules(const Context& ctx) = 0;
  virtual Result<corvcfg::ClientVersion> CheckUpdate(const Context& ctx) = 0;
  virtual Error IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) = 0;
  virtual Result<std::shared_ptr<BusWatcher>> WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask) = 0;
  // POST "/localapi/v0/login-interactive", expecting 204.
  virtual Error StartLoginInteractive(const Context& ctx) = 0;
  // Sends req as it is; the caller closes the body.
  virtual Result<httpclient::Response> DoLocalRequest(httpclient::Request req) = 0;
};

// The engine's own local API client behind the interface.
std::shared_ptr<LocalClient> NewLocalClient(std::shared_ptr<local::Client> lc);

}  // namespace halvern::web

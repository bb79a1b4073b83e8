// File: ipn/ipnlocal/web_client.h
//
// webClient: the device web client of one backend. Made on first use in
// "manage" mode, handed connections one at a time, offered on port 5252 of
// the node's addresses, and given the coordination server's identity check
// over the node's Noise channel. The backend owns one and forwards its
// web-client methods to it; the component reaches the backend only through
// its Host.
//
// Thread safety. Every method may be called from any task. mu_ guards the
// local API client, the server and the listeners. Lock order: the backend's
// mu_, then mu_ (the backend refreshes the listeners with its lock held);
// the component never calls its Host while holding mu_. The two switches
// are atomics, written by the backend under its lock and read without one.
//
// Lifetime. Held by std::shared_ptr; the listeners' handlers and the
// server's callbacks hold it weakly and do nothing once it is gone. The
// Host's functions hold the backend weakly. Shutdown stops the listeners
// and the server; a later connection makes a new server if still allowed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/messages.h"
#include "corvcfg/node.h"
#include "ipn/ipnlocal/local_listener.h"
#include "net/connlimit/conn_limiter.h"
#include "net/connlimit/limits.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"
#include "net/httpserve/httpserve.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::local {
class Client;
}
namespace halvern::web {
class Server;
}

namespace halvern::ipnlocal {

class webClient : public std::enable_shared_from_this<webClient> {
 public:
  // What the web client needs of the backend; set once, then only read.
  struct Host {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    // The network monitor for the listeners' logs; may return null.
    std::function<std::shared_ptr<netmon::Monitor>()> netMon;
    // The current map without peers; null before one.
    std::function<std::shared_ptr<const netmap::NetworkMap>()> netMap;
    // A request to the coordination server over the Noise channel.
    std::function<Result<httpclient::Response>(httpclient::Request)> doNoiseRequest;
  };

  static constexpr uint16_t kListenPort = 5252;

  explicit webClient(Host host);
  webClient(const webClient&) = delete;
  webClient& operator=(const webClient&) = delete;

  // The connection cap and HTTP deadlines; set before the first connection.
  void SetListenerSettings(const connlimit::Limits& limits, const httpserve::Options& http);

  void ConfigureLocalClient(std::shared_ptr<local::Client> lc) HV_EXCLUDES(mu_);
  std::shared_ptr<local::Client> LocalClient() HV_EXCLUDES(mu_);

  // Whether the coordination server allows the web client on this node.
  bool Allowed() const { return allowed_.load(); }
  // The previous value.
  bool SetAllowed(bool allowed) { return allowed_.exchange(allowed); }
  // Whether the prefs offer it to peers on the node's own addresses.
  bool ExposedToPeers() const { return exposeRemote_.load(); }
  void SetExposedToPeers(bool expose) { exposeRemote_.store(expose); }

  // The server, made on first use; an error while not allowed.
  Result<std::shared_ptr<web::Server>> GetOrInit() HV_EXCLUDES(mu_);
  // The server made so far; null before the first connection.
  std::shared_ptr<web::Server> Server() HV_EXCLUDES(mu_);
  // Serves one connection (over the connection cap, closes it).
  Error HandleConn(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_);
  // Opens a listener on port 5252 of each of self's addresses that has none.
  void UpdateListeners(const corvcfg::NodeView& self) HV_EXCLUDES(mu_);
  std::vector<netip::AddrPort> Listeners() HV_EXCLUDES(mu_);
  // Stops the listeners and the server.
  void Shutdown() HV_EXCLUDES(mu_);
  // The identity check: begins one (empty id) or waits for id's result.
  Result<corvcfg::WebClientAuthResponse> NoiseRequest(const Context& ctx, const std::string& id,
                                                      corvcfg::NodeID src);

 private:
  const Host host_;
  connlimit::Limiter limiter_{"webclient"};
  httpserve::Options http_;
  std::atomic<bool> allowed_{false};
  std::atomic<bool> exposeRemote_{false};

  Mutex mu_;
  std::shared_ptr<local::Client> lc_ HV_GUARDED_BY(mu_);
  std::shared_ptr<web::Server> server_ HV_GUARDED_BY(mu_);
  std::map<netip::AddrPort, std::unique_ptr<localListener>> listeners_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal

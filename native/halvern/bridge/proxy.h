// File: halvern/bridge/proxy.h
//
// `LocalProxy`: the local SOCKS5/HTTP proxy on a loopback port, which dials
// its targets through the engine (the exit node's when one is chosen).
// Start, Stop and Status answer JSON documents.
//
//   LocalProxy proxy(services);
//   std::string doc = proxy.Start("both", "");  // {"ok":true,"running":true,"mode":"both",...}
//
// Its mutex guards the running and the stopped servers and is the
// innermost lock: nothing of MeshServices is called with it held, so the
// bridge may read Shown and Port under its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/local_sock.h"
#include "halvern/bridge/mesh_services.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

class BufReader;
struct HTTPHead;

// One listener of the proxy; its mode and address stay as they were at the
// start.
struct ProxyServer {
  std::shared_ptr<LocalListener> ln;
  std::string addr;
  std::string mode;
  Context ctx;
  CancelFunc cancel;
  DoneChan done{0};
  Task accept;

  Mutex mu;
  std::string last_err HV_GUARDED_BY(mu);
  std::set<std::shared_ptr<LocalConn>> conns HV_GUARDED_BY(mu);
  int64_t targets HV_GUARDED_BY(mu) = 0;
};

// The dial errors a client hears as a reply of their own.
const Error& ErrTunnelDown();
const Error& ErrNotExitNodeTraffic();
const Error& ErrExitNodeGone();

class LocalProxy {
 public:
  // services outlives the proxy.
  explicit LocalProxy(MeshServices& services) : services_(services) {}
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  std::string Start(const std::string& mode, const std::string& listen_addr) HV_EXCLUDES(mu_);
  std::string Stop() HV_EXCLUDES(mu_);
  std::string Status() HV_EXCLUDES(mu_);
  // Whether a proxy was running.
  bool Close() HV_EXCLUDES(mu_);
  // Ends the connections of the running proxy, and with stopped_too those
  // of the stopped ones whose relays still run; how many.
  int CloseConns(bool stopped_too) HV_EXCLUDES(mu_);
  // The running proxy's mode and address for the status document; empty
  // when none runs.
  std::pair<std::string, std::string> Shown() HV_EXCLUDES(mu_);
  // The running proxy's port; 0 when none runs.
  int Port() HV_EXCLUDES(mu_);

 private:
  // Start's listener for a checked mode; *started when it opened one.
  std::string open(const std::string& mode, const std::string& listen_addr, bool* started) HV_EXCLUDES(mu_);
  void stop(std::shared_ptr<ProxyServer> p) HV_EXCLUDES(mu_);
  void runAccept(std::shared_ptr<ProxyServer> p);
  // One client connection (proxy_conn.cc).
  void handleConn(std::shared_ptr<ProxyServer> p, std::shared_ptr<netio::Conn> c);
  Error serveSocks5(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c);
  Error serveHTTP(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c);
  // One plain HTTP request to its host and the answer back; *more when the
  // client may send another.
  Error forwardHTTP(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c, const HTTPHead& h,
                    bool* more);
  void relay(ProxyServer& p, const std::shared_ptr<netio::Conn>& c, const std::shared_ptr<netio::Conn>& target,
             std::string pending);
  Result<std::shared_ptr<netio::Conn>> dial(ProxyServer& p, const std::string& target);
  Result<std::shared_ptr<netio::Conn>> dialTarget(const Context& ctx, const std::string& target);
  Result<std::shared_ptr<netio::Conn>> dialExitNode(const Context& ctx, const std::shared_ptr<MeshServer>& srv,
                                                   const std::string& target, const std::string& exit_node);
  void logNoExitNodeOnce() HV_EXCLUDES(mu_);

  MeshServices& services_;
  Mutex mu_;
  std::shared_ptr<ProxyServer> proxy_ HV_GUARDED_BY(mu_);
  int proxy_port_ HV_GUARDED_BY(mu_) = 0;  // the running proxy's
  // Stopped proxies whose relays may still run (closed when the bridge goes).
  std::vector<std::weak_ptr<ProxyServer>> old_proxies_ HV_GUARDED_BY(mu_);
  Time last_no_exit_node_log_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridge

// File: ipn/ipnlocal/serve_manager.h
//
// serveManager: the serve feature of one backend. It holds the current
// serve configuration and the stored text it came from, the reverse
// proxies of its web handlers, the operating-system listeners of its ports
// (when the engine is not only a userspace stack), the service-address
// predicate the userspace stack reads, the map of service addresses, the
// public-ingress hook and the connection cap; and it answers the
// connections and requests that reach served ports (serve_http.cc,
// serve_proxy.cc, serve_tcp.cc). The backend owns one and forwards its
// serve methods and slots to it (serve_backend.cc); the component reaches
// the backend only through its Host.
//
// Thread safety. Every method may be called from any task. mu_ guards the
// configuration, the stored text, the proxies, the listeners, the service
// addresses and the ingress hook. Lock order: the backend's mu_, then mu_
// (the backend stores, reloads and applies the configuration with its lock
// held, which also keeps those steps in order); while holding mu_ the
// component calls nothing of its Host but the log function. The service-address predicate is replaced
// whole under mu_ and read without it.
//
// Lifetime. Held by std::shared_ptr; the connection handlers, the
// listeners and the proxies hold it weakly and do nothing once it is gone.
// The Host's functions hold the backend weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/node.h"
#include "ipn/funnel_conn.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/listener_settings.h"
#include "ipn/ipnlocal/local_listener.h"
#include "ipn/ipnlocal/serve_hooks.h"
#include "ipn/ipnlocal/serve_web.h"
#include "ipn/localapi/backend.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "ipn/state_store.h"
#include "net/connlimit/conn_limiter.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "net/reverseproxy/reverseproxy.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::metrics {
template <typename T>
class MultiLabelMap;
}

namespace halvern::ipnlocal {

class serveManager : public std::enable_shared_from_this<serveManager> {
 public:
  using ByteCounters = std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>>;
  // The embeddable server's public-ingress listeners: the handler for a
  // connection from src to a port, or null.
  using FunnelFlowHook = std::function<netstack::TCPConnHandler(const netip::AddrPort& src, uint16_t port)>;

  // What serve needs of the backend; set once, then only read.
  struct Host {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    std::shared_ptr<ipn::StateStore> store;
    // The local API socket's path; empty when there is none.
    std::function<std::string()> socketPath;
    // Whether the engine runs only on its userspace stack.
    std::function<bool()> onlyNetstack;
    // May return null.
    std::function<std::shared_ptr<netmon::Monitor>()> netMon;
    // The current map; null before one.
    std::function<std::shared_ptr<const netmap::NetworkMap>()> netMap;
    // The current profile's network name, the DNS suffix of its nodes.
    std::function<std::string()> networkSuffix;
    std::function<std::optional<localapi::Backend::WhoIsResult>(const std::string& proto, const netip::AddrPort& ipp)>
        whoIs;
    std::function<std::optional<corvcfg::PeerCapMap>(const netip::Addr& src)> peerCaps;
    std::function<Result<std::shared_ptr<netio::Conn>>(const Context& ctx, const std::string& network,
                                                       const std::string& addr)>
        systemDial;
    // A certificate for a domain, valid at least the duration (0: any).
    std::function<Result<TLSCertKeyPair>(const Context& ctx, const std::string& domain, Duration min_validity)>
        certPEM;
    std::function<std::shared_ptr<const tlsconn::KeyPair>(const ClientHelloInfo& hello)> acmeCert;
    std::function<std::pair<std::string, bool>(const ClientHelloInfo& hello)> acmeProto;
    // The service byte counters; either may be null.
    ByteCounters bytesInbound, bytesOutbound;
  };

  explicit serveManager(Host host);
  serveManager(const serveManager&) = delete;
  serveManager& operator=(const serveManager&) = delete;

  // The connection cap, HTTP deadlines and TLS handshake timeout; set before
  // the first connection.
  void SetListenerSettings(const ListenerSettings& s);
  void SetFunnelFlowHook(FunnelFlowHook f) HV_EXCLUDES(mu_);

  // ---- configuration (serve.cc); the backend calls these with its lock
  // held. The current configuration; may hold none.
  ipn::ServeConfigView Config() HV_EXCLUDES(mu_);
  // The current configuration and the hex SHA-256 of its JSON.
  Result<std::pair<ipn::ServeConfigView, std::string>> ConfigETag() HV_EXCLUDES(mu_);
  // Checks config (null: none) against the current one and etag (empty: no
  // check) and writes it to the profile's state key; the next Reload
  // applies it. nm: the current map.
  Error Store(const ipn::ServeConfig* config, const std::string& etag, bool shieldsUp,
              const netmap::NetworkMap* nm, const std::string& profileID) HV_EXCLUDES(mu_);
  // Rereads the profile's stored configuration, dropping the foreground
  // entries of sessions that live() does not know. usable: the map has a
  // self node and the preferences are valid. Whether the certificate
  // refresh loop should learn of the configuration.
  bool Reload(bool usable, const std::string& profileID, const std::function<bool(const std::string& id)>& live)
      HV_EXCLUDES(mu_);
  // Forgets the configuration and its text (another profile).
  void Clear() HV_EXCLUDES(mu_);

  // ---- intercepted ports (serve_ports.cc, serve_vip.cc)
  // Brings the proxies, the listeners (openListeners: new ones may open)
  // and the service-address predicate in line with the configuration;
  // returns its ports on the node's own addresses. nm: the current map.
  std::vector<uint16_t> Apply(const netmap::NetworkMap* nm, bool openListeners) HV_EXCLUDES(mu_);
  // The service-address predicate answers "never".
  void ClearVIPPredicate();
  bool ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) const;
  void CloseListeners() HV_EXCLUDES(mu_);
  std::vector<netip::AddrPort> Listeners() HV_EXCLUDES(mu_);
  // Service address -> service, from the current map.
  void SetServiceAddrs(std::map<netip::Addr, corvcfg::ServiceName> m) HV_EXCLUDES(mu_);
  // The configured and advertised services, sorted by name.
  std::vector<corvcfg::VIPService> VIPServices(const ipn::PrefsView& prefs) HV_EXCLUDES(mu_);
  std::string VIPServiceHash(const std::vector<corvcfg::VIPService>& services) const;
  // The host-information mutators; each reports whether it changed hi.
  bool UpdateHostinfoServicesHash(corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) HV_EXCLUDES(mu_);
  bool UpdateHostinfoFunnel(corvcfg::Hostinfo& hi) HV_EXCLUDES(mu_);

  // ---- HTTP (serve_http.cc)
  void serveWebHandler(httpapi::ResponseWriter& w, const httpapi::Request& r);
  // With `proxies`, also the proxy table that goes with the configuration
  // read (both change under mu_).
  std::tuple<ipn::HTTPHandlerView, std::string, bool> getServeHandler(
      const httpapi::Request& r, std::shared_ptr<const serveProxyMap>* proxies = nullptr);
  std::pair<ipn::WebServerConfigView, bool> webServerConfig(const std::string& hostname, const std::string& svc,
                                                            uint16_t port,
                                                            std::shared_ptr<const serveProxyMap>* proxies = nullptr)
      HV_EXCLUDES(mu_);
  bool HasFunnelForHostPort(const std::string& host, uint16_t port) HV_EXCLUDES(mu_);
  void serveFileOrDirectory(httpapi::ResponseWriter& w, const httpapi::Request& r, const std::string& fsPath,
                            const std::string& mountPoint);
  void serveDirectory(httpapi::ResponseWriter& w, const httpapi::Request& r, const std::string& root,
                      const std::string& upath);
  // ---- proxies (serve_proxy.cc)
  Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(const std::string& target);
  void addCorvaneIdentityHeaders(reverseproxy::ProxyRequest& pr);
  Error addAppCapabilitiesHeader(reverseproxy::ProxyRequest& pr);
  std::string socketPath();
  Result<std::shared_ptr<netio::Conn>> dialUnix(const Context& ctx, const std::string& path);
  Result<std::shared_ptr<netio::Conn>> systemDial(const Context& ctx, const std::string& network,
                                                  const std::string& addr);
  // ---- TCP (serve_tcp.cc)
  TCPHandler tcpHandlerForServe(uint16_t dport, const netip::AddrPort& src, std::shared_ptr<const funnelFlow> f);
  TCPHandler tcpHandlerForVIPService(const netip::AddrPort& dst, const netip::AddrPort& src) HV_EXCLUDES(mu_);
  TCPHandler tcpHandlerForServeTCP(const ipn::TCPPortHandlerView& tcph, uint16_t dport, const netip::AddrPort& src,
                                   std::shared_ptr<serveHTTPContext> sctx, const std::string& svc);
  Error forwardTCPWithProxyProtocol(std::shared_ptr<netio::Conn> client, std::shared_ptr<netio::Conn> backend,
                                    int proxyProtocol, uint16_t dport, const std::string& target,
                                    const netip::AddrPort& src);
  void HandleIngressTCPConn(const corvcfg::NodeView& ingressPeer, const std::string& target,
                            const netip::AddrPort& src,
                            const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
                            const std::function<void()>& sendRST) HV_EXCLUDES(mu_);
  std::shared_ptr<netio::Conn> meter(std::shared_ptr<netio::Conn> c, const std::string& svc);
  netip::Addr nodeIPOfFamily(bool v4);

 private:
  // sockPath: the local API socket's path, which no proxy may reach.
  void setProxyHandlersLocked(const std::string& sockPath) HV_REQUIRES(mu_);
  Result<std::shared_ptr<reverseProxy>> newProxy(const std::string& target, const std::string& sockPath);
  void updateListenersLocked(const std::vector<uint16_t>& ports, const netmap::NetworkMap* nm,
                             const std::shared_ptr<netmon::Monitor>& netMon, bool openListeners) HV_REQUIRES(mu_);
  Error handleListenerConn(uint16_t port, const std::shared_ptr<netio::Conn>& conn);
  void setVIPServicesTCPPortsInterceptedLocked(const std::map<corvcfg::ServiceName, std::vector<uint16_t>>& svcPorts,
                                               const netmap::NetworkMap* nm) HV_REQUIRES(mu_);

  const Host host_;
  // For what fails at a stranger's connection rate (TLS handshakes, backend
  // dials): a few lines a minute per format, then the count of those dropped.
  const logger::Logf handshakeLogf_;
  connlimit::Limiter limiter_{"serve"};
  ListenerSettings settings_;
  // Null intercepts nothing. (Not std::atomic<std::shared_ptr>: libstdc++
  // 12's version trips ThreadSanitizer.)
  syncs::AtomicValue<std::shared_ptr<const VipPredicate>> vipPredicate_;

  Mutex mu_;
  ipn::ServeConfigView config_ HV_GUARDED_BY(mu_);
  std::string lastConfJSON_ HV_GUARDED_BY(mu_);
  // By target text; a table is replaced whole, never changed.
  std::shared_ptr<const serveProxyMap> proxies_ HV_GUARDED_BY(mu_);
  std::map<netip::AddrPort, std::unique_ptr<localListener>> listeners_ HV_GUARDED_BY(mu_);
  std::map<netip::Addr, corvcfg::ServiceName> serviceByAddr_ HV_GUARDED_BY(mu_);
  FunnelFlowHook funnelFlowHook_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal

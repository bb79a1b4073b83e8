// File: ipn/serve.h
//
// What a node serves to its peers: ServeConfig, one per profile, with TCP
// forwards and web handlers per port, hosted services, funnel permissions
// and configurations that live only as long as one watch session.
//
// Records own everything they hold, so a copy is a deep copy that shares
// nothing with its source; a stored configuration is handed out as a
// ServeConfigView and never changed in place. JSON: keys are member names,
// members left out when empty (WebServerConfig's Handlers always written),
// port-keyed maps keyed by the decimal port; ETag is never written or read.
//
// Queries. A null entry of any map (a foreground configuration, service,
// port handler or web entry written as null) counts as absent everywhere.
// Where several foreground configurations hold one key, which one answers
// follows the map's order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "types/views/record_view.h"
#include "types/views/views.h"
#include "types/wire/codec.h"

namespace halvern::ipn {

namespace internal {
struct HostPortTag {
  static constexpr std::string_view kTypeName = "ipn.HostPort";
};
}  // namespace internal

// "host:port".
using HostPort = wire::Text<internal::HostPortTag>;

struct TCPPortHandler {
  bool HTTPS = false;
  bool HTTP = false;
  // "host:port" to forward connections to.
  std::string TCPForward;
  // The server name to terminate TLS for before forwarding; empty for none.
  std::string TerminateTLS;
  // PROXY protocol version for the forward target; 0 for none.
  int ProxyProtocol = 0;
};
HV_WIRE_DECLARE(TCPPortHandler);

// One mount point; the serve code tries Text, Redirect, Path, Proxy in turn.
struct HTTPHandler {
  std::string Path;
  std::string Proxy;
  std::string Text;
  // Capabilities of the caller passed on to the proxied service.
  wire::List<corvcfg::peercap::Cap> AcceptAppCaps;
  // "[3xx:]target" with ${HOST} and ${REQUEST_URI} substituted.
  std::string Redirect;
};
HV_WIRE_DECLARE(HTTPHandler);

struct WebServerConfig {
  // Mount path to handler.
  wire::Map<std::string, wire::Ref<HTTPHandler>> Handlers;
};
HV_WIRE_DECLARE(WebServerConfig);

struct ServiceConfig {
  wire::Map<uint16_t, wire::Ref<TCPPortHandler>> TCP;
  wire::Map<HostPort, wire::Ref<WebServerConfig>> Web;
  // The service takes its traffic without per-port handlers.
  bool Tun = false;
};
HV_WIRE_DECLARE(ServiceConfig);

struct ServeConfig {
  wire::Map<uint16_t, wire::Ref<TCPPortHandler>> TCP;
  wire::Map<HostPort, wire::Ref<WebServerConfig>> Web;
  wire::Map<corvcfg::ServiceName, wire::Ref<ServiceConfig>> Services;
  // Host:port pairs also reachable from the public internet.
  wire::Map<HostPort, bool> AllowFunnel;
  // Configurations of watch sessions, by session ID.
  wire::Map<std::string, wire::Ref<ServeConfig>> Foreground;
  // Version of the stored configuration; kept by the backend.
  std::string ETag;

  // A web handler here, in a service or in a foreground configuration at
  // any depth serves a file-system path.
  bool HasPathHandler() const;
  // A TCPForward or a handler's Proxy begins with "unix:" (here, in a
  // service or in a foreground configuration at any depth).
  bool IsServingUnixAny() const;
  // Some AllowFunnel value is true, here or at any foreground depth.
  bool IsFunnelOn() const;
};
HV_WIRE_DECLARE(ServeConfig);

class TCPPortHandlerView : public views::RecordView<TCPPortHandler> {
 public:
  using RecordView::RecordView;
  bool HTTPS() const { return (**this).HTTPS; }
  bool HTTP() const { return (**this).HTTP; }
  const std::string& TCPForward() const { return (**this).TCPForward; }
  const std::string& TerminateTLS() const { return (**this).TerminateTLS; }
  int ProxyProtocol() const { return (**this).ProxyProtocol; }
};

class HTTPHandlerView : public views::RecordView<HTTPHandler> {
 public:
  using RecordView::RecordView;
  const std::string& Path() const { return (**this).Path; }
  const std::string& Proxy() const { return (**this).Proxy; }
  const std::string& Text() const { return (**this).Text; }
  views::Slice<corvcfg::peercap::Cap> AcceptAppCaps() const { return Field(&HTTPHandler::AcceptAppCaps); }
  const std::string& Redirect() const { return (**this).Redirect; }
};

// The view of a shared handler.
inline HTTPHandlerView View(std::shared_ptr<const HTTPHandler> h) { return HTTPHandlerView(std::move(h)); }

class WebServerConfigView : public views::RecordView<WebServerConfig> {
 public:
  using RecordView::RecordView;
  auto Handlers() const { return FieldViews<HTTPHandlerView>(&WebServerConfig::Handlers); }
};

class ServiceConfigView : public views::RecordView<ServiceConfig> {
 public:
  using RecordView::RecordView;
  auto TCP() const { return FieldViews<TCPPortHandlerView>(&ServiceConfig::TCP); }
  auto Web() const { return FieldViews<WebServerConfigView>(&ServiceConfig::Web); }
  bool Tun() const { return (**this).Tun; }

  // The ranges the service is advertised with: "*" for a Tun service, else
  // its non-zero TCP ports ascending with neighbours joined (443, 80, 81,
  // 82, 0 give tcp:80-82, tcp:443); empty without ports. Valid() must hold.
  std::vector<corvcfg::ProtoPortRange> ServicePortRange() const;
};

class ServeConfigView : public views::RecordView<ServeConfig> {
 public:
  using RecordView::RecordView;
  auto TCP() const { return FieldViews<TCPPortHandlerView>(&ServeConfig::TCP); }
  auto Web() const { return FieldViews<WebServerConfigView>(&ServeConfig::Web); }
  auto Services() const { return FieldViews<ServiceConfigView>(&ServeConfig::Services); }
  auto AllowFunnel() const { return Field(&ServeConfig::AllowFunnel); }
  auto Foreground() const { return FieldViews<ServeConfigView>(&ServeConfig::Foreground); }
  const std::string& ETag() const { return (**this).ETag; }

  // The queries below need a configuration (Valid()), except the three
  // whole-configuration ones, which answer false without one.
  bool HasPathHandler() const { return Valid() && (**this).HasPathHandler(); }
  bool IsServingUnixAny() const { return Valid() && (**this).IsServingUnixAny(); }
  bool IsFunnelOn() const { return Valid() && (**this).IsFunnelOn(); }

  // The port's handler in the first foreground configuration holding it.
  std::pair<TCPPortHandlerView, bool> FindForegroundTCP(uint16_t port) const;
  // FindForegroundTCP, else the port's entry of TCP. Services are not
  // looked at.
  std::pair<TCPPortHandlerView, bool> FindTCP(uint16_t port) const;
  // The first foreground configuration's entry for hp, else Web's.
  std::pair<WebServerConfigView, bool> FindWeb(const HostPort& hp) const;
  // A service's entries; foreground configurations are not looked at.
  std::pair<TCPPortHandlerView, bool> FindServiceTCP(const corvcfg::ServiceName& svc, uint16_t port) const;
  std::pair<WebServerConfigView, bool> FindServiceWeb(const corvcfg::ServiceName& svc, const HostPort& hp) const;
  // AllowFunnel has an entry of any value, here or one foreground level down.
  bool HasAllowFunnel() const;
  // AllowFunnel holds hp with true, here or one foreground level down.
  bool HasFunnelForTarget(const HostPort& hp) const;

  // Visitors return whether to go on; false ends the walk at once.
  using TCPVisitor = std::function<bool(uint16_t port, const TCPPortHandlerView& h)>;
  using WebVisitor = std::function<bool(const HostPort& hp, const WebServerConfigView& w)>;
  // TCP, then each foreground configuration's TCP; not services.
  void TCPs(const TCPVisitor& fn) const;
  // Web, then each foreground configuration's Web, then each service's Web.
  void Webs(const WebVisitor& fn) const;
};

}  // namespace halvern::ipn

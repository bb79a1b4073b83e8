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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

}  // namespace halvern::ipn

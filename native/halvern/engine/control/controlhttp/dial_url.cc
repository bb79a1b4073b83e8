// One attempt of a dial: the upgrade request on one URL, then the handshake
// on the upgraded stream.
#include <sodium.h>

#include "base/sprintf.h"
#include "control/controlbase/handshake.h"
#include "control/controlhttp/constants.h"
#include "control/controlhttp/controlhttp.h"
#include "feature/feature.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netio/dialer.h"
#include "net/netio/host_port.h"
#include "net/netutil/conns.h"
#include "net/netutil/default_transport.h"
#include "net/qvhttpproxy/qvhttpproxy.h"
#include "net/tlsdial/tlsdial.h"

namespace halvern::controlhttp {
namespace {

// Whether the host a connection was asked for (a name or an address, or a
// proxy's) is loopback itself; then a connection from loopback to loopback
// is what was asked for, not an interception.
bool HostIsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  Result<netip::Addr> ip = netip::ParseAddr(host);
  return ip.ok() && ip->IsLoopback();
}

bool IsLoopbackAddr(const netio::Addr& a) { return a.ip.IsValid() && a.ip.addr().IsLoopback(); }

std::string Base64(std::span<const uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

}  // namespace

const health::Warnable* ScreenTimeWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = "macos-screen-time",
      .Title = "Corvane blocked by Screen Time",
      .Text = health::StaticMessage(
          "macOS Screen Time seems to be blocking Corvane. Try disabling Screen Time in System Settings > Screen "
          "Time > Content & Privacy > Access to Web Content."),
      .Severity = std::string(health::kSeverityHigh),
      .ImpactsConnectivity = true,
  });
  return w;
}

Result<std::shared_ptr<ClientConn>> Dialer::dialURL(const Context& ctx, const std::string& url,
                                                    std::optional<netip::Addr> addr, const std::string& ace_host) {
  HV_ASSIGN_OR_RETURN(controlbase::ClientInitiation init,
                      controlbase::ClientDeferred(MachineKey, ControlKey, ProtocolVersion));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> conn, tryURLUpgrade(ctx, url, addr, ace_host, init.message));
  // The handshake reads with the context's deadline only; closing the stream
  // is how the end of the dial reaches it.
  std::function<bool()> stop_watch = AfterFunc(ctx, [conn] { conn->Close(); });
  Result<std::shared_ptr<ClientConn>> c = init.continuation(ctx, conn);
  stop_watch();
  if (!c.ok()) conn->Close();
  return c;
}

Result<std::shared_ptr<netio::Conn>> Dialer::tryURLUpgrade(const Context& ctx, const std::string& url,
                                                           std::optional<netip::Addr> addr, const std::string& ace_host,
                                                           std::span<const uint8_t> init) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "POST", url));
  const std::string host = req.url.Hostname();

  std::shared_ptr<dnscache::Resolver> resolver;
  if (addr) {
    resolver = std::make_shared<dnscache::Resolver>();
    resolver->SingleHost = host;
    resolver->SingleHostStaticResult = {*addr};
  } else if (DNSCache) {
    resolver = DNSCache;
  } else {
    resolver = std::make_shared<dnscache::Resolver>();
    resolver->Forward = dnscache::Single()->Forward;
    resolver->LookupIPFallback = dnsfallback::MakeLookupFunc(Logf, NetMon);
    resolver->UseLastGood = true;
    resolver->Logf = Logf;
  }

  netx::DialFunc tcp = Dialer;
  if (!tcp) {
    tcp = [](const Context& c, const std::string& network, const std::string& address) {
      return netio::Dialer{}.DialContext(c, network, address);
    };
  }
  auto through_loopback = std::make_shared<std::atomic<bool>>(false);
  auto attempt = [&]() -> Result<std::shared_ptr<netio::Conn>> {
    // No ACE dialer is installed in this build.
    if (!ace_host.empty()) return feature::ErrUnavailable();
    std::unique_ptr<httpclient::Transport> t = netutil::NewDefaultTransport();
    t->proxy = proxyFunc ? proxyFunc : httpclient::ProxyFunc(qvhttpproxy::ProxyFromEnvironment);
    if (feature::HookProxySetTransportGetProxyConnectHeader.IsSet()) {
      feature::HookProxySetTransportGetProxyConnectHeader.GetOrNil()(*t);
    }
    // Marks the attempt when a connection went from loopback to loopback
    // although the host it was asked for (before resolving) is not loopback.
    netx::DialFunc via_cache = dnscache::Dialer(tcp, resolver);
    const bool plan_loopback = addr && addr->IsLoopback();
    t->dial_context = [via_cache, through_loopback, plan_loopback](const Context& c, std::string_view network,
                                                                   std::string_view address) {
      Result<std::shared_ptr<netio::Conn>> conn = via_cache(c, std::string(network), std::string(address));
      if (conn.ok() && IsLoopbackAddr((*conn)->LocalAddr()) && IsLoopbackAddr((*conn)->RemoteAddr())) {
        Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(address);
        if (!plan_loopback && !(hp.ok() && HostIsLoopback(hp->first))) through_loopback->store(true);
      }
      return conn;
    };

    tlsconn::Config base;
    base.root_cas = ExtraRootCAs;
    tlsconn::Config tls = tlsdial::Config(HealthTracker, base);
    HV_CHECK(static_cast<bool>(tls.verify_connection), "controlhttp: tlsdial.Config left no verification step");
    // The server is authenticated by the Noise handshake against ControlKey;
    // a certificate that does not verify is only worth a line.
    tls.verify_connection = [verify = std::move(tls.verify_connection), logf = Logf, host,
                             quiet = omitCertErrorLogging](const tlsconn::ConnectionState& cs) -> Error {
      if (Error err = verify(cs); err && !quiet) logf("warning: TLS cert verificication for %q failed: %v", host, err);
      return Error();
    };
    tls.next_protos.clear();
    t->tls_client_config = std::make_shared<const tlsconn::Config>(std::move(tls));

    req.header.Set("Upgrade", std::string(kUpgradeHeaderValue));
    req.header.Set("Connection", "upgrade");
    req.header.Set(kHandshakeHeaderName, Base64(init));
    HV_ASSIGN_OR_RETURN(httpclient::Response res, t->RoundTrip(std::move(req)));
    if (res.status_code != 101) {
      res.body->Close();
      return Errorf("unexpected HTTP response: %s", res.status);
    }
    if (const std::string proto = res.header.Get("Upgrade"); proto != kUpgradeHeaderValue) {
      res.upgraded->Close();
      return Errorf("server switched to unexpected protocol %q", proto);
    }
    return netutil::NewDrainBufConn(std::move(res.upgraded), std::move(res.upgraded_buffered));
  };

  Result<std::shared_ptr<netio::Conn>> conn = attempt();
  if (!conn.ok() && through_loopback->load()) {
    HealthTracker.SetUnhealthy(ScreenTimeWarnable(), {});
    return Errorf("macOS Screen Time is blocking network access: %w", conn.error());
  }
  HealthTracker.SetHealthy(ScreenTimeWarnable());
  return conn;
}

}  // namespace halvern::controlhttp

// The serve TCP handlers: HTTP(S) ports served per connection, TCP
// forwards (optionally terminating TLS and writing a PROXY header), and
// public ingress relayed by an ingress peer.
#include <algorithm>

#include "base/sprintf.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "ipn/peerapi/peerapi.h"
#include "metrics/metrics.h"
#include "net/http2serve/httpapi_handler.h"
#include "net/http2serve/server.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/host_port.h"
#include "net/proxyproto/proxyproto.h"
#include "net/qvaddr/qvaddr.h"
#include "net/tlsconn/conn.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {

namespace {

constexpr Duration kForwardDialTimeout = 10 * kSecond;
constexpr Duration kCertFetchTimeout = 60 * kSecond;

// The backend's HTTP deadlines; request heads above 64 KiB get 431, as
// HTTP/2 streams do by default.
httpserve::Options serveHTTPOptions(const ListenerSettings& s) {
  httpserve::Options o = s.http;
  o.max_header_bytes = 64 * 1024;
  return o;
}

// A TLS client that stalls in its handshake holds its connection slot no
// longer than the listener's handshake timeout (0: no limit).
Error handshakeWithin(netio::Conn& raw, tlsconn::Conn& tls, Duration timeout) {
  if (timeout > Duration{}) (void)raw.SetDeadline(Time::Now().Add(timeout));
  if (Error err = tls.Handshake()) return err;
  (void)raw.SetDeadline(Time());
  return Error();
}

clientmetric::Metric* metricForwardDialErrors() {
  static clientmetric::Metric* m = clientmetric::NewCounter("serve_tcp_forward_dial_errors");
  return m;
}

// Counts a service's bytes as carried on the connection.
class serviceMeteredConn final : public netio::ForwardingConn {
 public:
  serviceMeteredConn(std::shared_ptr<netio::Conn> c, std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>> in,
                     std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>> out, std::string svc)
      : ForwardingConn(std::move(c)),
        inbound_(std::move(in)),
        outbound_(std::move(out)),
        key_{std::move(svc)} {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = c_->Read(buf);
    if (n.ok() && *n > 0) addServeServiceBytes(*inbound_, key_, static_cast<int64_t>(*n));
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    Result<size_t> n = c_->Write(buf);
    if (n.ok() && *n > 0) addServeServiceBytes(*outbound_, key_, static_cast<int64_t>(*n));
    return n;
  }
  using Conn::Write;

 private:
  const std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>> inbound_, outbound_;
  const serveServiceLabel key_;
};

void copyInto(netio::Conn& dst, netio::Conn& src, Error* err) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) *err = n.error();
      return;
    }
    Result<size_t> w = dst.Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w.ok()) {
      *err = w.error();
      return;
    }
  }
}

ClientHelloInfo helloInfo(const tlsconn::ClientHelloInfo& h) { return {h.server_name, h.supported_protos}; }

// The ACME TLS-ALPN-01 override of a hello, if it is a challenge.
void acmeALPN(const serveManager::Host& host, const ClientHelloInfo& info, const std::vector<std::string>& base,
              tlsconn::HelloAnswer& a) {
  auto [proto, ok] = host.acmeProto(info);
  if (!ok) return;
  host.logf("serve: accepting ACME tls-alpn-01 challenge for %q", info.ServerName);
  std::vector<std::string> protos{proto};
  protos.insert(protos.end(), base.begin(), base.end());
  a.next_protos = std::move(protos);
}

Result<std::shared_ptr<const tlsconn::KeyPair>> keyPairOf(const Result<TLSCertKeyPair>& pair) {
  if (!pair.ok()) return pair.error();
  HV_ASSIGN_OR_RETURN(auto kp, tlsconn::KeyPair::FromPEM(pair->CertPEM, pair->KeyPEM));
  return std::make_shared<const tlsconn::KeyPair>(std::move(kp));
}

}  // namespace

std::shared_ptr<netio::Conn> serveManager::meter(std::shared_ptr<netio::Conn> c, const std::string& svc) {
  if (svc.empty() || !host_.bytesInbound || !host_.bytesOutbound) return c;
  return std::make_shared<serviceMeteredConn>(std::move(c), host_.bytesInbound, host_.bytesOutbound, svc);
}

netip::Addr serveManager::nodeIPOfFamily(bool v4) {
  const auto nm = host_.netMap();
  if (!nm || !nm->SelfNode.Valid()) return {};
  return nodeIP(nm->SelfNode, [v4](const netip::Addr& a) { return a.Is4() == v4; });
}

TCPHandler serveManager::tcpHandlerForServe(uint16_t dport, const netip::AddrPort& src,
                                            std::shared_ptr<const funnelFlow> f) {
  const ipn::ServeConfigView sc = Config();
  if (!sc.Valid()) return nullptr;
  auto [tcph, ok] = sc.FindTCP(dport);
  if (!ok || !tcph.Valid()) return nullptr;
  auto sctx = std::make_shared<serveHTTPContext>();
  sctx->SrcAddr = src;
  sctx->DestPort = dport;
  sctx->Revira = std::move(f);
  return tcpHandlerForServeTCP(tcph, dport, src, std::move(sctx), "");
}

TCPHandler serveManager::tcpHandlerForVIPService(const netip::AddrPort& dst, const netip::AddrPort& src) {
  ipn::ServeConfigView sc;
  corvcfg::ServiceName svc;
  {
    MutexLock l(mu_);
    sc = config_;
    auto it = serviceByAddr_.find(dst.addr());
    if (it != serviceByAddr_.end()) svc = it->second;
  }
  if (!sc.Valid() || svc.str().empty()) return nullptr;
  auto [tcph, ok] = sc.FindServiceTCP(svc, dst.port());
  if (!ok || !tcph.Valid()) {
    host_.logf("The destination service doesn't have a TCP handler set.");
    return nullptr;
  }
  auto sctx = std::make_shared<serveHTTPContext>();
  sctx->SrcAddr = src;
  sctx->ForVIPService = svc.str();
  sctx->DestPort = dst.port();
  return tcpHandlerForServeTCP(tcph, dst.port(), src, std::move(sctx), svc.str());
}

TCPHandler serveManager::tcpHandlerForServeTCP(const ipn::TCPPortHandlerView& tcph, uint16_t dport,
                                               const netip::AddrPort& src, std::shared_ptr<serveHTTPContext> sctx,
                                               const std::string& svc) {
  const std::weak_ptr<serveManager> ws = weak_from_this();
  const logger::Logf logf = handshakeLogf_;
  if (tcph.HTTPS() || tcph.HTTP()) {
    const bool https = tcph.HTTPS();
    return [ws, logf, https, sctx, svc, dport, src](std::shared_ptr<netio::Conn> conn) -> Error {
      auto s = ws.lock();
      if (!s) return conn->Close();
      const connlimit::Permit permit = s->limiter_.Acquire(src.addr());
      if (!permit) return conn->Close();
      const ListenerSettings settings = s->settings_;
      conn = s->meter(std::move(conn), svc);
      auto handlerFor = [ws](std::shared_ptr<const serveHTTPContext> c) {
        return [ws, c](httpapi::ResponseWriter& w, const httpapi::Request& r) {
          auto s = ws.lock();
          if (!s) return httpapi::Error(w, "backend is gone", 503);
          httpapi::Request req = r;
          req.ctx = serveHTTPContextKey.WithValue(r.ctx, c);
          s->serveWebHandler(w, req);
        };
      };
      if (!https) {
        peerapi::serveHTTP1Conn(std::move(conn), handlerFor(sctx), serveHTTPOptions(settings));
        return Error();
      }
      const std::vector<std::string> base{"h2", "http/1.1"};
      tlsconn::Config cfg;
      cfg.next_protos = base;
      cfg.client_hello = [ws, svc, dport, base](const tlsconn::ClientHelloInfo& h) -> Result<tlsconn::HelloAnswer> {
        auto s = ws.lock();
        if (!s) return Error::New("serve: backend is gone");
        const ClientHelloInfo info = helloInfo(h);
        tlsconn::HelloAnswer a;
        acmeALPN(s->host_, info, base, a);
        if (info.ServerName.empty()) return Error::New("no SNI ServerName");
        if (auto c = s->host_.acmeCert(info)) {
          a.certificate = std::move(c);
          return a;
        }
        if (!s->webServerConfig(info.ServerName, svc, dport).second) {
          return Error::New("no webserver configured for name/port");
        }
        auto [ctx, cancel] = WithTimeout(Background(), kCertFetchTimeout);
        auto kp = keyPairOf(s->host_.certPEM(ctx, info.ServerName, Duration::zero()));
        cancel();
        if (!kp.ok()) return kp.error();
        a.certificate = *kp;
        return a;
      };
      auto tls = tlsconn::Server(conn, cfg);
      if (!tls.ok()) return conn->Close();
      if (Error err = handshakeWithin(*conn, **tls, settings.tlsHandshakeTimeout)) {
        logf("http: TLS handshake error from %v: %v", conn->RemoteAddr().String(), err);
        (*tls)->Close();
        return err;
      }
      const tlsconn::ConnectionState st = (*tls)->State();
      auto c = std::make_shared<serveHTTPContext>(*sctx);
      c->TLS = true;
      c->ServerName = st.server_name;
      if (st.negotiated_protocol == "h2") {
        http2serve::Server srv(http2serve::HTTPAPIHandler(handlerFor(c)), {.stream_request_bodies = true});
        srv.ServeConn(*tls);
        srv.Close();
        return Error();
      }
      peerapi::serveHTTP1Conn(*tls, handlerFor(c), serveHTTPOptions(settings));
      return Error();
    };
  }
  if (tcph.TCPForward().empty()) return nullptr;
  const std::string target = tcph.TCPForward();
  const std::string terminateTLS = tcph.TerminateTLS();
  const int proxyProtocol = tcph.ProxyProtocol();
  return [ws, logf, svc, target, dport, src, terminateTLS, proxyProtocol](std::shared_ptr<netio::Conn> conn) -> Error {
    struct closer {
      std::shared_ptr<netio::Conn>& c;
      ~closer() { (void)c->Close(); }
    } closeClient{conn};
    auto s = ws.lock();
    if (!s) return Error::New("serve: backend is gone");
    const connlimit::Permit permit = s->limiter_.Acquire(src.addr());
    if (!permit) return Error::New("serve: too many connections");
    conn = s->meter(conn, svc);
    auto [ctx, cancel] = WithTimeout(Background(), kForwardDialTimeout);
    Result<std::shared_ptr<netio::Conn>> backend =
        target.starts_with("unix:") ? s->dialUnix(ctx, target.substr(5)) : s->systemDial(ctx, "tcp", target);
    cancel();
    if (!backend.ok()) {
      if (!Is(backend.error(), ErrProxyToCorvanedSocket())) {
        logf("localbackend: failed to TCP proxy port %v (from %v) to %s: %v", dport, src, target, backend.error());
      }
      metricForwardDialErrors()->Add(1);
      return backend.error();
    }
    std::shared_ptr<netio::Conn> bc = *backend;
    struct closer2 {
      std::shared_ptr<netio::Conn>& c;
      ~closer2() { (void)c->Close(); }
    } closeBackend{bc};
    if (!terminateTLS.empty()) {
      tlsconn::Config cfg;
      cfg.client_hello = [ws, terminateTLS](const tlsconn::ClientHelloInfo& h) -> Result<tlsconn::HelloAnswer> {
        auto s = ws.lock();
        if (!s) return Error::New("serve: backend is gone");
        const ClientHelloInfo info = helloInfo(h);
        tlsconn::HelloAnswer a;
        acmeALPN(s->host_, info, {}, a);
        if (auto c = s->host_.acmeCert(info)) {
          a.certificate = std::move(c);
          return a;
        }
        auto [ctx, cancel] = WithTimeout(Background(), kCertFetchTimeout);
        auto kp = keyPairOf(s->host_.certPEM(ctx, terminateTLS, Duration::zero()));
        cancel();
        if (!kp.ok()) return kp.error();
        a.certificate = *kp;
        return a;
      };
      auto tls = tlsconn::Server(conn, cfg);
      if (!tls.ok()) return tls.error();
      if (Error err = handshakeWithin(*conn, **tls, s->settings_.tlsHandshakeTimeout)) return err;
      conn = *tls;
    }
    return s->forwardTCPWithProxyProtocol(conn, bc, proxyProtocol, dport, target, src);
  };
}

Error serveManager::forwardTCPWithProxyProtocol(std::shared_ptr<netio::Conn> client,
                                                std::shared_ptr<netio::Conn> backend, int proxyProtocol,
                                                uint16_t dport, const std::string& target,
                                                const netip::AddrPort& src) {
  std::string header;
  if (proxyProtocol > 0) {
    const netio::Addr ra = backend->RemoteAddr();
    if (!ra.ip.IsValid() || !ra.network.starts_with("tcp")) {
      return Errorf("PROXY protocol is not supported with non-TCP backend %s", target);
    }
    const netip::Addr sa = src.addr().Unmap();
    netip::Addr da = nodeIPOfFamily(sa.Is4());
    if (!da.IsValid()) da = sa.Is4() ? *netip::ParseAddr("127.0.0.1") : netip::Addr::IPv6Loopback();
    auto h = proxyproto::Format({.version = proxyProtocol,
                                 .src = netip::AddrPort(sa, src.port()),
                                 .dst = netip::AddrPort(da, ra.ip.port())});
    if (!h.ok()) {
      host_.logf("localbackend: failed to format proxy protocol header for port %v (from %v) to %s: %v", dport, src,
              target, h.error());
    } else {
      header = std::move(*h);
    }
  }
  // One copy task; the client's side is copied on the calling task. The
  // direction that ends first closes both, which ends the other.
  Chan<Error> results(2);
  auto end = [client, backend, results](Error err) {
    results.Send(err);
    (void)client->Close();
    (void)backend->Close();
  };
  Result<Task> down = TryGo("serve-fwd-down", [client, backend, end] {
    Error err;
    copyInto(*client, *backend, &err);
    end(err);
  });
  if (!down.ok()) return down.error();
  Error err;
  if (!header.empty()) {
    if (auto w = backend->Write(std::string_view(header)); !w.ok()) err = w.error();
  }
  if (!err) copyInto(*backend, *client, &err);
  end(err);
  Error first = results.Recv();
  down->Join();
  return first;
}

Result<std::shared_ptr<netio::Conn>> serveManager::dialUnix(const Context& ctx, const std::string& path) {
  return dialServeUnixSocket(host_.logf, socketPath(), ctx, path);
}

void serveManager::HandleIngressTCPConn(
    const corvcfg::NodeView& ingressPeer, const std::string& target, const netip::AddrPort& src,
    const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
    const std::function<void()>& sendRST) {
  const logger::Logf logf = logger::WithPrefix(host_.logf, "handleIngress: ");
  ipn::ServeConfigView sc;
  FunnelFlowHook funnelListeners;
  {
    MutexLock l(mu_);
    sc = config_;
    funnelListeners = funnelFlowHook_;
  }
  if (!sc.Valid()) {
    logf("got ingress conn w/o serveConfig; rejecting");
    return sendRST();
  }
  if (!sc.HasFunnelForTarget(ipn::HostPort(target))) {
    logf("got ingress conn for unconfigured %q; rejecting", target);
    return sendRST();
  }
  auto hp = netio::SplitHostPort(target);
  int port = -1;
  if (hp.ok() && !hp->second.empty() && hp->second.size() <= 5 &&
      std::all_of(hp->second.begin(), hp->second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    port = std::stoi(hp->second);
  }
  if (port < 0 || port > 65535) {
    logf("got ingress conn for bad target %q; rejecting", target);
    return sendRST();
  }
  if (netstack::TCPConnHandler listener = funnelListeners ? funnelListeners(src, static_cast<uint16_t>(port)) : nullptr) {
    auto [conn, ok] = getConn();
    if (!ok) {
      logf("getConn didn't complete from %v to port %v", src, port);
      return;
    }
    return listener(std::move(conn));
  }
  auto flow = std::make_shared<funnelFlow>();
  flow->Host = hp->first;
  flow->IngressPeer = ingressPeer;
  TCPHandler handler = tcpHandlerForServe(static_cast<uint16_t>(port), src, std::move(flow));
  if (!handler) {
    logf("[unexpected] no matching ingress serve handler for %v to port %v", src, port);
    return sendRST();
  }
  auto [conn, ok] = getConn();
  if (!ok) {
    logf("getConn didn't complete from %v to port %v", src, port);
    return;
  }
  (void)handler(std::move(conn));
}

namespace {

// "ip:port" of a public client: mesh, loopback and unspecified sources are
// refused, so a peer cannot pose as a mesh client.
bool publicSource(const netip::AddrPort& ap) {
  const netip::Addr a = ap.addr().Unmap();
  return !qvaddr::IsCorvaneIP(a) && !a.IsLoopback() && !a.IsUnspecified();
}

}  // namespace

std::pair<int, std::string> validateIngressRequest(const std::string& method, const std::string& srcText,
                                                   const std::string& target, netip::AddrPort* src) {
  if (method != "POST") return {405, "only POST allowed"};
  if (srcText.empty()) return {400, "Corvane-Ingress-Src header not set"};
  auto ap = netip::ParseAddrPort(srcText);
  if (!ap.ok()) return {400, "Corvane-Ingress-Src header invalid; want ip:port"};
  if (!publicSource(*ap)) return {400, "Corvane-Ingress-Src header invalid; want a public ip:port"};
  if (target.empty()) return {400, "Corvane-Ingress-Target header not set"};
  if (!netio::SplitHostPort(target).ok()) return {400, "Corvane-Ingress-Target header invalid; want host:port"};
  *src = *ap;
  return {0, ""};
}

}  // namespace halvern::ipnlocal

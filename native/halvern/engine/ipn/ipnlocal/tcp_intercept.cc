// Which inbound TCP connections the userspace stack terminates for the
// node itself, and the handlers that serve them.
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/dns_config.h"
#include "net/qvaddr/qvaddr.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/local_listener.h"
#include "ipn/peerapi/server.h"
#include "platform/tcpip/tcp_endpoint.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

namespace {

constexpr uint16_t kSSHPort = 22;
constexpr uint16_t kQuad100HTTPPort = 80;
constexpr uint16_t kDrivePort = 8080;
constexpr uint16_t kWebClientPort = webClient::kListenPort;

const netip::Addr& quad100v4() {
  static const netip::Addr a = netip::MustParseAddr("100.100.100.100");
  return a;
}
const netip::Addr& quad100v6() {
  static const netip::Addr a = netip::MustParseAddr("fd7a:115c:a1e0::53");
  return a;
}

bool sshServerDisabledByKnob() { return envknob::boolOr("QV_DISABLE_SSH_SERVER", false); }

}  // namespace

bool LocalBackend::ShouldInterceptTCPPort(uint16_t port) {
  const auto f = shouldInterceptTCPPortAtomic_.Load();
  return f != nullptr && (*f)(port);
}

void LocalBackend::setTCPPortsInterceptedLocked(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> copy = ports;
  shouldInterceptTCPPortAtomic_.Store(
      std::make_shared<const std::function<bool(uint16_t)>>(generateInterceptTCPPortFunc(copy)));
}

void LocalBackend::setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) {
  std::vector<uint16_t> ports;
  ports.reserve(4);
  if (prefs.Valid() && prefs->RunSSH && !sshServerDisabledByKnob()) ports.push_back(kSSHPort);
  if (webClient_->Allowed() && webClient_->ExposedToPeers()) {
    ports.push_back(kWebClientPort);
    if (!sys_->IsNetstack()) {
      if (const auto& f = hookUpdateWebClientListenersLocked.GetOrNil()) f(*this);
    }
  }
  if (const auto& f = hookServeSetTCPPortsInterceptedFromNetmapAndPrefsLocked.GetOrNil()) {
    const std::vector<uint16_t> serve = f(*this, prefs);
    ports.insert(ports.end(), serve.begin(), serve.end());
  }
  if (hostinfo_) {
    bool changed = false;
    for (const auto& mutate : hookMaybeMutateHostinfoLocked) changed |= mutate(*this, *hostinfo_, prefs);
    if (changed) goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
  }
  setTCPPortsInterceptedLocked(ports);
}

bool LocalBackend::ShouldRunSSH() const { return sshAtomicBool_.load() && !sshServerDisabledByKnob(); }

bool LocalBackend::isLocalIP(const netip::Addr& ip) {
  const auto nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode.Valid()) return false;
  const netip::Addr a = ip.WithZone("");
  const netip::Prefix want(a, a.BitLen());
  for (const netip::Prefix& p : *nm->SelfNode->Addresses) {
    if (p == want) return true;
  }
  return false;
}

std::pair<netstack::TCPConnHandler, std::vector<netstack::SocketOption>> LocalBackend::TCPHandlerForDst(
    const netip::AddrPort& src, const netip::AddrPort& dst) {
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  const netip::Addr dip = dst.addr();
  if (dip == quad100v4() || dip == quad100v6()) {
    if (dst.port() == kQuad100HTTPPort) {
      if (webClient_->Allowed()) {
        if (const auto& f = hookHandleWebClientConn.GetOrNil()) {
          return {[w, f](std::shared_ptr<netio::Conn> c) {
                    if (auto b = w.lock()) (void)f(*b, std::move(c));
                  },
                  {}};
        }
        return {};
      }
      return {[w](std::shared_ptr<netio::Conn> c) {
                if (auto b = w.lock()) (void)b->HandleQuad100Port80Conn(std::move(c));
              },
              {}};
    }
    if (dst.port() == kDrivePort) {
      return {[w](std::shared_ptr<netio::Conn> c) {
                if (auto b = w.lock()) {
                  (void)b->handleDriveConn(std::move(c));
                } else {
                  (void)c->Close();
                }
              },
              {}};
    }
  }
  if (const auto& f = hookServeTCPHandlerForVIPService.GetOrNil()) {
    if (auto h = f(*this, dst, src)) return {std::move(h), {}};
  }
  if (isLocalIP(dip)) {
    if (dst.port() == kSSHPort && ShouldRunSSH()) {
      netstack::SocketOption keepAlive = [](tcpip::TcpEndpoint& ep) { ep.SetKeepAliveIdle(72 * kHour); };
      return {[w](std::shared_ptr<netio::Conn> c) {
                if (auto b = w.lock()) (void)b->handleSSHConn(std::move(c));
              },
              {std::move(keepAlive)}};
    }
    if (dst.port() == kWebClientPort && webClient_->Allowed() && webClient_->ExposedToPeers()) {
      if (const auto& f = hookHandleWebClientConn.GetOrNil()) {
        return {[w, f](std::shared_ptr<netio::Conn> c) {
                  if (auto b = w.lock()) (void)f(*b, std::move(c));
                },
                {}};
      }
    }
    if (const auto [port, ok] = peerAPI_->Port(dip); ok && port == dst.port()) {
      return {[w, src, dst](std::shared_ptr<netio::Conn> c) {
                if (auto b = w.lock()) b->handlePeerAPIConn(src, dst, std::move(c));
              },
              {}};
    }
    if (const auto& f = hookTCPHandlerForServe.GetOrNil()) {
      if (auto h = f(*this, dst.port(), src, false)) return {std::move(h), {}};
    }
  }
  return {};
}

Error LocalBackend::HandleQuad100Port80Conn(std::shared_ptr<netio::Conn> c) {
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  peerapi::serveHTTP1Conn(std::move(c), [w](httpapi::ResponseWriter& rw, const httpapi::Request& r) {
    if (auto b = w.lock()) b->handleQuad100Port80Conn(rw, r);
  });
  return Error();
}

void LocalBackend::handleQuad100Port80Conn(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", "default-src 'self';");
  if (r.method != "GET" && r.method != "HEAD") {
    httpapi::Error(w, "method not allowed", 405);
    return;
  }
  const std::string& host = r.host;
  if (!host.empty() && host != "100.100.100.100" && host != "fd7a:115c:a1e0::53" && host != "[fd7a:115c:a1e0::53]") {
    httpapi::Error(w, "bad request", 400);
    return;
  }
  std::string page = "<h1>Corvane</h1>\n";
  {
    MutexLock lk(mu_);
    const auto nm = currentNode()->NetMap();
    if (!nm) {
      page += "No netmap.\n";
    } else {
      const auto addrs = nm->GetAddresses();
      if (addrs.Len() == 0) {
        page += "No local addresses.\n";
      } else {
        page += "<p>Local addresses:</p><ul>\n";
        for (size_t i = 0; i < addrs.Len(); i++) page += Sprintf("<li>%v</li>\n", addrs.At(i).addr());
        page += "</ul>\n";
      }
    }
  }
  w.Write(page);
}

Error LocalBackend::handleDriveConn(std::shared_ptr<netio::Conn> c) {
  // No local file-share server is built into this system.
  (void)c->Close();
  return Error();
}

Result<std::shared_ptr<SSHServer>> LocalBackend::sshServerOrInit() {
  // The maker is given the whole backend, so it runs without mu_.
  checkNotReentered("sshServerOrInit");
  sshServerHolder::Factory make;
  if (const auto& f = newSSHServer.GetOrNil()) make = [this, &f] { return f(logf_, *this); };
  return sshServer_.GetOrMake(make);
}

Error LocalBackend::handleSSHConn(std::shared_ptr<netio::Conn> c) {
  auto s = sshServerOrInit();
  if (!s.ok()) return s.error();
  updateSELinuxHealthWarning();
  return (*s)->HandleSSHConn(std::move(c));
}

void LocalBackend::handlePeerAPIConn(const netip::AddrPort& src, const netip::AddrPort& dst,
                                     std::shared_ptr<netio::Conn> c) {
  const std::shared_ptr<peerapi::Listener> pln = peerAPI_->ListenerFor(dst.addr());
  if (!pln) {
    logf_("[unexpected] no peerAPI listener found for %v", dst);
    (void)c->Close();
    return;
  }
  // Returns at once: the peer is identified on the connection's own task.
  pln->ServeConn(src, std::move(c));
}

void LocalBackend::setWebClientAtomicBoolLocked(const set::Set<corvcfg::nodecap::Cap>& caps) {
  const bool allowed = !caps.Contains(corvcfg::nodecap::Cap("disable-web-client"));
  const bool was = webClient_->SetAllowed(allowed);
  if (was && !allowed) {
    goTracked([](LocalBackend& b) {
      if (const auto& f = hookWebClientShutdown.GetOrNil()) f(b);
    });
  }
}

bool LocalBackend::ShouldHandleViaIP(const netip::Addr& ip) {
  const auto f = containsViaIPFuncAtomic_.Load();
  return f != nullptr && (*f)(ip);
}

bool LocalBackend::ShouldForwardToVia(const netip::Addr& ip) { return viaTargetAllowed(qvaddr::UnmapVia(ip)); }

bool LocalBackend::allowExitNodeDNSProxyToServeName(std::string_view name) {
  MutexLock lk(mu_);
  const auto nm = currentNode()->NetMap();
  return ipnlocal::allowExitNodeDNSProxyToServeName(nm.get(), name);
}

}  // namespace halvern::ipnlocal

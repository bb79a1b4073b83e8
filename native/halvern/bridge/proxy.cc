// The local proxy's listeners and its dials through the engine.
#include "halvern/bridge/proxy.h"

#include <cctype>
#include <tuple>

#include <nlohmann/json.hpp>

#include "net/netio/accept_loop.h"
#include "net/netio/host_port.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::bridge {

namespace {

constexpr Duration kDefaultDial = std::chrono::seconds(15);
constexpr Duration kExitDial = std::chrono::seconds(8);

std::string ProxyResult(bool ok, bool running, const std::string& mode, const std::string& addr,
                        const std::string& error) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["running"] = running;
  if (!mode.empty()) j["mode"] = mode;
  if (!addr.empty()) j["addr"] = addr;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

const Error& ErrTunnelDown() {
  static const Error e = Error::New("tunnel not running");
  return e;
}
const Error& ErrNotExitNodeTraffic() {
  static const Error e = Error::New("destination is not exit-node traffic");
  return e;
}
const Error& ErrExitNodeGone() {
  static const Error e = Error::New("exit node went away");
  return e;
}

std::string LocalProxy::Start(const std::string& mode_in, const std::string& listen_addr) {
  std::string mode;
  for (char c : mode_in) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') mode.push_back(static_cast<char>(std::tolower(c)));
  }
  if (mode.empty()) mode = "both";
  if (mode != "socks5" && mode != "http" && mode != "both") {
    return ProxyResult(false, false, "", "", "mode must be socks5, http, or both");
  }
  if (!services_.CurrentServer()) return ProxyResult(false, false, "", "", "tunnel not running — connect first");
  std::shared_ptr<ProxyServer> old;
  {
    MutexLock l(mu_);
    if (proxy_ && proxy_->mode == mode) return ProxyResult(true, true, proxy_->mode, proxy_->addr, "");
    old = std::exchange(proxy_, nullptr);
    proxy_port_ = 0;
  }
  if (old) stop(old);
  bool started = false;
  std::string result = open(mode, listen_addr, &started);
  // The status document shows the running proxy.
  if (old || started) services_.StatusChanged();
  return result;
}

std::string LocalProxy::open(const std::string& mode, const std::string& listen_addr, bool* started) {
  netip::AddrPort at = netip::MustParseAddrPort("127.0.0.1:8015");
  if (!listen_addr.empty()) {
    Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(listen_addr);
    if (!hp.ok()) return ProxyResult(false, false, "", "", "listenAddr: " + hp.error().Message());
    Result<netip::Addr> host = netip::ParseAddr(hp->first);
    if (!host.ok() || !host->IsLoopback()) {
      return ProxyResult(false, false, "", "", "listenAddr must be a loopback address (127.0.0.1 or ::1)");
    }
    int port = 0;
    if (!hp->second.empty()) {
      for (char ch : hp->second) {
        if (ch < '0' || ch > '9' || port > 65535) {
          port = -1;
          break;
        }
        port = port * 10 + (ch - '0');
      }
      if (port < 0 || port > 65535) {
        return ProxyResult(false, false, "", "", "listenAddr: invalid port \"" + hp->second + "\"");
      }
    }
    at = netip::AddrPort(*host, static_cast<uint16_t>(port));
  }

  auto p = std::make_shared<ProxyServer>();
  if (!services_.CurrentServer()) return ProxyResult(false, false, "", "", "tunnel not running — connect first");
  const std::string exit_node = services_.ExitNode().first;
  {
    MutexLock l(mu_);
    if (proxy_) return ProxyResult(true, true, proxy_->mode, proxy_->addr, "");
    Result<std::shared_ptr<LocalListener>> ln = LocalListener::Listen(at);
    if (!ln.ok()) return ProxyResult(false, false, "", "", "proxy listen: " + ln.error().Message());
    p->ln = *ln;
    p->addr = p->ln->Addr().String();
    p->mode = mode;
    std::tie(p->ctx, p->cancel) = WithCancel(Background());
    proxy_ = p;
    proxy_port_ = p->ln->Addr().port();
  }
  services_.UserLogf("proxy: mode=%s listening on %s, exitNode=%q", p->mode, p->addr, exit_node);
  p->accept = Go("proxy-accept", [this, p] {
    runAccept(p);
    p->done.Close();
  });
  *started = true;
  return ProxyResult(true, true, p->mode, p->addr, "");
}

std::string LocalProxy::Stop() {
  if (Close()) services_.StatusChanged();
  return R"({"ok":true,"running":false})";
}

std::string LocalProxy::Status() {
  std::shared_ptr<ProxyServer> p;
  {
    MutexLock l(mu_);
    p = proxy_;
  }
  if (!p) return R"({"ok":true,"running":false})";
  std::string err;
  {
    MutexLock l(p->mu);
    err = p->last_err;
  }
  return ProxyResult(true, true, p->mode, p->addr, err);
}

bool LocalProxy::Close() {
  std::shared_ptr<ProxyServer> p;
  {
    MutexLock l(mu_);
    p = std::exchange(proxy_, nullptr);
    proxy_port_ = 0;
  }
  if (!p) return false;
  stop(p);
  return true;
}

void LocalProxy::stop(std::shared_ptr<ProxyServer> p) {
  p->cancel();
  (void)p->ln->Close();
  qvtime::Timer t = services_.Clock()->NewTimer(std::chrono::seconds(2));
  if (Select(Recv(p->done), Recv(t.C)) == 1) {
    services_.BackendLogf("proxy: shutdown timed out after 2s");
  } else {
    t.ctl->Stop();
  }
  p->accept.Join();
  int64_t targets = 0;
  {
    MutexLock l(p->mu);
    targets = p->targets;
  }
  {
    MutexLock l(mu_);
    std::erase_if(old_proxies_, [](const std::weak_ptr<ProxyServer>& w) { return w.expired(); });
    old_proxies_.push_back(p);
  }
  services_.BackendLogf("proxy: %d connections dialled", targets);
  services_.UserLogf("proxy: stopped");
}

void LocalProxy::runAccept(std::shared_ptr<ProxyServer> p) {
  const logger::Logf logf = MeshBackendLogf(services_);
  netio::AcceptLoop(
      "proxy", *p->ln,
      [this, &p](std::shared_ptr<LocalConn> conn) {
        if (Error err = CheckSameUser(*conn)) {
          services_.BackendLogf("proxy: refused connection from %s: %v", conn->RemoteAddr().String(), err);
          conn->SetLingerZero();
          (void)conn->Close();
          return;
        }
        {
          MutexLock l(p->mu);
          p->conns.insert(conn);
        }
        Error err = services_.Tasks()->TryGo("proxy-conn", [this, p, conn] {
          handleConn(p, conn);
          {
            MutexLock l(p->mu);
            p->conns.erase(conn);
          }
          (void)conn->Close();
        });
        if (err) {
          {
            MutexLock l(p->mu);
            p->conns.erase(conn);
          }
          services_.BackendLogf("proxy: refused connection from %s: %v", conn->RemoteAddr().String(), err);
          (void)conn->Close();
        }
      },
      [&p, logf](std::string_view line) {
        {
          MutexLock l(p->mu);
          if (p->last_err.empty()) p->last_err = std::string(line);
        }
        logf("%s", line);
      });
}

int LocalProxy::CloseConns(bool stopped_too) {
  std::vector<std::shared_ptr<ProxyServer>> proxies;
  {
    MutexLock l(mu_);
    if (proxy_) proxies.push_back(proxy_);
    if (stopped_too) {
      for (const auto& w : old_proxies_) {
        if (auto p = w.lock()) proxies.push_back(p);
      }
    }
  }
  if (proxies.empty()) return 0;
  int n = 0;
  for (const auto& p : proxies) {
    std::set<std::shared_ptr<LocalConn>> old;
    {
      MutexLock l(p->mu);
      old = std::exchange(p->conns, {});
    }
    for (const auto& c : old) {
      c->SetLingerZero();
      c->Shutdown();
      (void)c->Close();
    }
    n += static_cast<int>(old.size());
  }
  return n;
}

std::pair<std::string, std::string> LocalProxy::Shown() {
  MutexLock l(mu_);
  if (!proxy_) return {};
  return {proxy_->mode, proxy_->addr};
}

int LocalProxy::Port() {
  MutexLock l(mu_);
  return proxy_port_;
}

void LocalProxy::logNoExitNodeOnce() {
  {
    MutexLock l(mu_);
    const Time now = services_.Clock()->Now();
    if (!last_no_exit_node_log_.IsZero() && now.Sub(last_no_exit_node_log_) < std::chrono::seconds(30)) return;
    last_no_exit_node_log_ = now;
  }
  services_.BackendLogf("proxy: dialing without exit node (exitNodeID is empty)");
}

Result<std::shared_ptr<netio::Conn>> LocalProxy::dialTarget(const Context& ctx, const std::string& target) {
  const std::shared_ptr<MeshServer> srv = services_.CurrentServer();
  const auto [exit_node, lost] = services_.ExitNode();
  if (!srv) return ErrTunnelDown();
  if (!exit_node.empty()) {
    Result<std::shared_ptr<netio::Conn>> c = dialExitNode(ctx, srv, target, exit_node);
    if (c.ok() || c.error() != ErrNotExitNodeTraffic()) return c;
    services_.BackendLogf("proxy: %s is Corvnet traffic; using default path", target);
  } else {
    logNoExitNodeOnce();
    if (!lost.empty()) {
      // The exit node went away: only mesh destinations, never a direct dial.
      auto [rctx, rcancel] = WithTimeout(ctx, kExitDial);
      Result<std::pair<netip::AddrPort, bool>> res = srv->ResolveForDial(rctx, "tcp", target);
      rcancel();
      if (!res.ok() || !res->second) return ErrExitNodeGone();
    }
  }
  auto [dctx, cancel] = WithTimeout(ctx, kDefaultDial);
  Result<std::shared_ptr<netio::Conn>> c = srv->Dial(dctx, "tcp", target);
  cancel();
  return c;
}

// Through the exit node; ErrNotExitNodeTraffic for a mesh destination.
Result<std::shared_ptr<netio::Conn>> LocalProxy::dialExitNode(const Context& ctx, const std::shared_ptr<MeshServer>& srv,
                                                             const std::string& target, const std::string& exit_node) {
  std::pair<Context, CancelFunc> timed = WithTimeout(ctx, kExitDial);
  const Context dctx = timed.first;
  const CancelFunc cancel = timed.second;
  Result<std::shared_ptr<netio::Conn>> c = [&]() -> Result<std::shared_ptr<netio::Conn>> {
    Result<std::pair<netip::AddrPort, bool>> res = srv->ResolveForDial(dctx, "tcp", target);
    if (!res.ok()) return Errorf("resolve: %w", res.error());
    if (res->second && qvaddr::IsCorvaneIP(res->first.addr().Unmap())) return ErrNotExitNodeTraffic();
    services_.BackendLogf("proxy: exit-node resolving %s -> %s (viaCorvane=%v)", target, res->first.String(),
                          res->second);
    Result<std::shared_ptr<netio::Conn>> nc = srv->DialNetstack(dctx, "tcp", res->first.String());
    if (!nc.ok()) return Errorf("netstack dial %s: %w", res->first.String(), nc.error());
    return nc;
  }();
  cancel();
  if (c.ok()) {
    services_.BackendLogf("proxy: exit-node dial %s -> %s OK (exitNode=%s)", (*c)->LocalAddr().String(), target,
                          exit_node);
    return c;
  }
  if (c.error() != ErrNotExitNodeTraffic()) services_.BackendLogf("proxy: exit-node dial of %s failed: %v", target, c.error());
  return c;
}

}  // namespace halvern::bridge

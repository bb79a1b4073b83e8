#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/local_sock.h"
#include "halvern/bridge/proxy_wire.h"
#include "halvern/bridge/relay.h"
#include "net/netio/accept_loop.h"
#include "net/netio/host_port.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::bridge {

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

std::pair<std::string, std::string> ProxyModeAndAddr(const ProxyServer& p) { return {p.mode, p.addr}; }

namespace {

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

constexpr Duration kProxyIdle = std::chrono::minutes(30);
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

bool IsClosedErr(const Error& e) {
  if (!e) return true;
  const std::string m = e.Message();
  return e == netio::ErrClosed() || e == netio::ErrEOF() || m.find("closed") != std::string::npos ||
         m.find("EOF") != std::string::npos || m.find("reset by peer") != std::string::npos ||
         m.find("Broken pipe") != std::string::npos;
}

bool HTTPFirstByte(uint8_t b) {
  return (b >= 'A' && b <= 'E') || b == 'G' || b == 'H' || (b >= 'L' && b <= 'P') || (b >= 'R' && b <= 'W');
}

bool TargetLogging() {
  const char* v = std::getenv("QV_DEBUG_PROXY_TARGETS");
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

Error WriteText(netio::Conn& c, std::string_view s) {
  Result<size_t> n = c.Write(s);
  return n.ok() ? Error() : n.error();
}

}  // namespace

std::string Bridge::StartProxy(const std::string& mode_in, const std::string& listen_addr) {
  std::string mode;
  for (char c : mode_in) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') mode.push_back(static_cast<char>(std::tolower(c)));
  }
  if (mode.empty()) mode = "both";
  if (mode != "socks5" && mode != "http" && mode != "both") {
    return ProxyResult(false, false, "", "", "mode must be socks5, http, or both");
  }
  std::shared_ptr<ProxyServer> old;
  {
    MutexLock l(mu_);
    if (!run_) return ProxyResult(false, false, "", "", "tunnel not running — connect first");
    if (proxy_ && proxy_->mode == mode) return ProxyResult(true, true, proxy_->mode, proxy_->addr, "");
    old = std::exchange(proxy_, nullptr);
    proxy_port_ = 0;
  }
  if (old) stopProxy(old);
  bool started = false;
  std::string result = openProxy(mode, listen_addr, &started);
  // The status document shows the running proxy.
  if (old || started) Emit();
  return result;
}

std::string Bridge::openProxy(const std::string& mode, const std::string& listen_addr, bool* started) {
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
  std::string exit_node;
  {
    MutexLock l(mu_);
    if (!run_) return ProxyResult(false, false, "", "", "tunnel not running — connect first");
    if (proxy_) return ProxyResult(true, true, proxy_->mode, proxy_->addr, "");
    Result<std::shared_ptr<LocalListener>> ln = LocalListener::Listen(at);
    if (!ln.ok()) return ProxyResult(false, false, "", "", "proxy listen: " + ln.error().Message());
    p->ln = *ln;
    p->addr = p->ln->Addr().String();
    p->mode = mode;
    std::tie(p->ctx, p->cancel) = WithCancel(Background());
    proxy_ = p;
    proxy_port_ = p->ln->Addr().port();
    exit_node = exit_node_id_;
  }
  userLogf("proxy: mode=%s listening on %s, exitNode=%q", p->mode, p->addr, exit_node);
  p->accept = Go("proxy-accept", [this, p] {
    runProxyAccept(p);
    p->done.Close();
  });
  *started = true;
  return ProxyResult(true, true, p->mode, p->addr, "");
}

std::string Bridge::StopProxy() {
  if (closeProxy()) Emit();
  return R"({"ok":true,"running":false})";
}

std::string Bridge::ProxyStatus() {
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

bool Bridge::closeProxy() {
  std::shared_ptr<ProxyServer> p;
  {
    MutexLock l(mu_);
    p = std::exchange(proxy_, nullptr);
    proxy_port_ = 0;
  }
  if (!p) return false;
  stopProxy(p);
  return true;
}

void Bridge::stopProxy(std::shared_ptr<ProxyServer> p) {
  p->cancel();
  (void)p->ln->Close();
  qvtime::Timer t = clock_->NewTimer(std::chrono::seconds(2));
  if (Select(Recv(p->done), Recv(t.C)) == 1) {
    backendLogf("proxy: shutdown timed out after 2s");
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
  backendLogf("proxy: %d connections dialled", targets);
  userLogf("proxy: stopped");
}

void Bridge::runProxyAccept(std::shared_ptr<ProxyServer> p) {
  const logger::Logf logf = BackendLogfOf(this);
  netio::AcceptLoop(
      "proxy", *p->ln,
      [this, &p](std::shared_ptr<LocalConn> conn) {
        if (Error err = CheckSameUser(*conn)) {
          backendLogf("proxy: refused connection from %s: %v", conn->RemoteAddr().String(), err);
          conn->SetLingerZero();
          (void)conn->Close();
          return;
        }
        {
          MutexLock l(p->mu);
          p->conns.insert(conn);
        }
        Error err = tasks_->TryGo("proxy-conn", [this, p, conn] {
          handleProxyConn(p, conn);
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
          backendLogf("proxy: refused connection from %s: %v", conn->RemoteAddr().String(), err);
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

int Bridge::closeAllProxyConns() { return closeProxyConns(false); }

int Bridge::closeProxyConns(bool stopped_too) {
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

void Bridge::handleProxyConn(std::shared_ptr<ProxyServer> p, std::shared_ptr<netio::Conn> c) {
  BufReader r(*c);
  Result<uint8_t> first = r.Peek();
  if (!first.ok()) {
    (void)WriteText(*c, HTTPReply(400, "Bad Request", "empty or non-proxy request"));
    return;
  }
  // The handlers relay themselves and return the error that ended them.
  auto relay = [&](const std::shared_ptr<netio::Conn>& target, std::string pending) {
    {
      MutexLock l(p->mu);
      ++p->targets;
    }
    RelayOptions o;
    o.ctx = Background();
    o.clock = clock_;
    o.idle_limit = kProxyIdle;
    o.a_pending = std::move(pending);
    if (Relay(c, target, std::move(o)) == RelayEnd::kIdle) backendLogf("proxy: idle connection reaped after 30m");
    (void)target->Close();
  };
  auto dial = [&](const std::string& target) -> Result<std::shared_ptr<netio::Conn>> {
    if (TargetLogging()) backendLogf("proxy: target %s", target);
    return dialProxyTarget(p->ctx, target);
  };

  Error err;
  if (*first == 0x05 && (p->mode == "socks5" || p->mode == "both")) {
    err = [&]() -> Error {
      HV_ASSIGN_OR_RETURN(std::string target, ReadSocks5(r, *c));
      Result<std::shared_ptr<netio::Conn>> t = dial(target);
      if (!t.ok()) {
        const bool down = t.error() == ErrTunnelDown() || t.error() == ErrExitNodeGone();
        (void)WriteText(*c, SocksReply(down ? kSocksFailure : kSocksHostUnreachable));
        return down ? t.error() : Errorf("dial %s: %w", target, t.error());
      }
      if (Error e = WriteText(*c, SocksReply(kSocksOK))) {
        (void)(*t)->Close();
        return Errorf("success reply: %w", e);
      }
      relay(*t, r.TakePending());
      return {};
    }();
  } else if (HTTPFirstByte(*first) && (p->mode == "http" || p->mode == "both")) {
    err = [&]() -> Error {
      // One request head after the other; each goes to its own host.
      for (bool first_head = true;; first_head = false) {
        Result<HTTPHead> h = ReadRequestHead(r);
        if (!h.ok()) return first_head ? Errorf("read request: %w", h.error()) : Error();
        if (h->method == "CONNECT") {
          const std::string target = WithDefaultPort(h->target);
          Result<std::shared_ptr<netio::Conn>> t = dial(target);
          if (!t.ok()) {
            if (t.error() == ErrTunnelDown() || t.error() == ErrExitNodeGone()) {
              (void)WriteText(*c, HTTPReply(502, "Bad Gateway", t.error().Message()));
              return t.error();
            }
            (void)WriteText(*c, HTTPReply(502, "Bad Gateway", "dial " + target + ": " + t.error().Message()));
            return Errorf("dial %s: %w", target, t.error());
          }
          if (Error e = WriteText(*c, HTTPReply(200, "Connection established", ""))) {
            (void)(*t)->Close();
            return Errorf("200 reply: %w", e);
          }
          relay(*t, r.TakePending());
          return {};
        }
        Result<AbsoluteTarget> abs = SplitAbsoluteTarget(h->target);
        if (!abs.ok()) {
          const std::string why = abs.error().Message();
          (void)WriteText(*c, HTTPReply(400, "Bad Request", why));
          return Error::New(why == "missing Host" ? "missing Host header" : why);
        }
        Result<std::shared_ptr<netio::Conn>> t = dial(abs->hostport);
        if (!t.ok()) {
          if (t.error() == ErrTunnelDown() || t.error() == ErrExitNodeGone()) {
            (void)WriteText(*c, HTTPReply(502, "Bad Gateway", t.error().Message()));
            return t.error();
          }
          (void)WriteText(*c,
                          HTTPReply(502, "Bad Gateway", "dial " + abs->hostport + ": " + t.error().Message()));
          return Errorf("dial %s: %w", abs->hostport, t.error());
        }
        // One request per upstream connection: the answer ends when the
        // target closes, and the next head is read from the client then.
        std::string head = h->method + " " + abs->origin + " HTTP/1.1\r\n";
        std::string host = h->Get("Host");
        head += "Host: " + (host.empty() ? abs->hostport : host) + "\r\n";
        bool has_ua = false;
        for (const auto& [k, v] : h->fields) {
          std::string lk;
          for (char ch : k) lk.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
          if (lk == "host" || lk == "connection" || lk == "proxy-connection" || lk == "keep-alive") continue;
          if (lk == "user-agent") has_ua = true;
          head += k + ": " + v + "\r\n";
        }
        if (!has_ua) head += "User-Agent: Go-http-client/1.1\r\n";
        head += "Connection: close\r\n\r\n";
        Error werr = WriteText(**t, head);
        if (!werr) werr = CopyRequestBody(*h, r, **t);
        if (werr) {
          (void)(*t)->Close();
          return Errorf("rewrite: %w", werr);
        }
        {
          MutexLock l(p->mu);
          ++p->targets;
        }
        // The answer, until the target closes. A close-delimited answer ends
        // the client connection too, as only the close marks its end.
        BufReader up(**t);
        bool framed = false;
        std::string status_line;
        Error rerr;
        for (bool first_line = true;; first_line = false) {
          Result<std::string> line = up.ReadLine(8 << 10);
          if (!line.ok()) break;
          if (first_line) status_line = *line;
          const std::string lower = [&] {
            std::string l;
            for (char ch : *line) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            return l;
          }();
          if (lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:")) framed = true;
          if (Error e = WriteText(*c, *line + "\r\n")) {
            rerr = e;
            break;
          }
          if (line->empty()) break;
        }
        const std::string code = status_line.size() >= 12 ? status_line.substr(9, 3) : "";
        if (h->method == "HEAD" || code == "204" || code == "304") framed = true;
        if (code.starts_with("1")) framed = false;
        if (!rerr) {
          if (Error e = WriteText(*c, up.TakePending())) rerr = e;
        }
        std::shared_ptr<CopyBuf> buf = GetCopyBuf();
        while (!rerr) {
          Result<size_t> n = (*t)->Read(std::span<uint8_t>(buf->data(), buf->size()));
          if (!n.ok()) break;
          if (Result<size_t> w = c->Write(std::span<const uint8_t>(buf->data(), *n)); !w.ok()) rerr = w.error();
        }
        (void)(*t)->Close();
        if (rerr || !framed) return {};
      }
    }();
  } else {
    backendLogf("proxy: dispatch rejected first byte 0x%02x (mode=%s)", *first, p->mode);
    err = Error::New("unsupported proxy protocol on this listener");
  }
  if (err && !IsClosedErr(err)) backendLogf("proxy: %v", err);
}

void Bridge::logNoExitNodeOnce() {
  {
    MutexLock l(mu_);
    if (!last_no_exit_node_log_.IsZero() && Now().Sub(last_no_exit_node_log_) < std::chrono::seconds(30)) return;
    last_no_exit_node_log_ = Now();
  }
  backendLogf("proxy: dialing without exit node (exitNodeID is empty)");
}

Result<std::shared_ptr<netio::Conn>> Bridge::dialProxyTarget(const Context& ctx, const std::string& target) {
  std::shared_ptr<MeshServer> srv;
  std::string exit_node, lost;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
    exit_node = exit_node_id_;
    lost = exit_node_lost_;
  }
  if (!srv) return ErrTunnelDown();
  if (!exit_node.empty()) {
    std::pair<Context, CancelFunc> timed = WithTimeout(ctx, kExitDial);
    const Context dctx = timed.first;
    const CancelFunc cancel = timed.second;
    Result<std::shared_ptr<netio::Conn>> c = [&]() -> Result<std::shared_ptr<netio::Conn>> {
      Result<std::pair<netip::AddrPort, bool>> res = srv->ResolveForDial(dctx, "tcp", target);
      if (!res.ok()) return Errorf("resolve: %w", res.error());
      if (res->second && qvaddr::IsCorvaneIP(res->first.addr().Unmap())) return ErrNotExitNodeTraffic();
      backendLogf("proxy: exit-node resolving %s -> %s (viaCorvane=%v)", target, res->first.String(), res->second);
      Result<std::shared_ptr<netio::Conn>> nc = srv->DialNetstack(dctx, "tcp", res->first.String());
      if (!nc.ok()) return Errorf("netstack dial %s: %w", res->first.String(), nc.error());
      return nc;
    }();
    cancel();
    if (c.ok()) {
      backendLogf("proxy: exit-node dial %s -> %s OK (exitNode=%s)", (*c)->LocalAddr().String(), target, exit_node);
      return c;
    }
    if (c.error() != ErrNotExitNodeTraffic()) {
      backendLogf("proxy: exit-node dial of %s failed: %v", target, c.error());
      return c.error();
    }
    backendLogf("proxy: %s is Corvnet traffic; using default path", target);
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

}  // namespace halvern::bridge

// One client connection of the local proxy: a SOCKS5 request, or HTTP
// requests (CONNECT tunnels, or plain requests rewritten for their host),
// each relayed to a target the proxy dials.
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "base/ascii.h"
#include "halvern/bridge/proxy.h"
#include "halvern/bridge/proxy_wire.h"
#include "halvern/bridge/relay.h"

namespace halvern::bridge {

namespace {

constexpr Duration kProxyIdle = std::chrono::minutes(30);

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

// A failed dial of an HTTP request: the 502 the client hears, and the error.
Error RefuseHTTPDial(netio::Conn& c, const std::string& target, const Error& err) {
  if (err == ErrTunnelDown() || err == ErrExitNodeGone()) {
    (void)WriteText(c, HTTPReply(502, "Bad Gateway", err.Message()));
    return err;
  }
  (void)WriteText(c, HTTPReply(502, "Bad Gateway", "dial " + target + ": " + err.Message()));
  return Errorf("dial %s: %w", target, err);
}

// The request head for the target: origin form, its Host, no hop-by-hop
// fields, and a close at the end.
std::string RewrittenHead(const HTTPHead& h, const AbsoluteTarget& abs) {
  std::string head = h.method + " " + abs.origin + " HTTP/1.1\r\n";
  std::string host = h.Get("Host");
  head += "Host: " + (host.empty() ? abs.hostport : host) + "\r\n";
  bool has_ua = false;
  for (const auto& [k, v] : h.fields) {
    const std::string lk = ascii::Lower(k);
    if (lk == "host" || lk == "connection" || lk == "proxy-connection" || lk == "keep-alive") continue;
    if (lk == "user-agent") has_ua = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_ua) head += "User-Agent: Go-http-client/1.1\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// The answer, until the target closes; *framed when its length is known
// (a close-delimited answer ends the client connection too, as only the
// close marks its end).
Error CopyHTTPAnswer(netio::Conn& c, netio::Conn& target, const HTTPHead& h, bool* framed) {
  BufReader up(target);
  *framed = false;
  std::string status_line;
  Error rerr;
  for (bool first_line = true;; first_line = false) {
    Result<std::string> line = up.ReadLine(8 << 10);
    if (!line.ok()) break;
    if (first_line) status_line = *line;
    const std::string lower = ascii::Lower(*line);
    if (lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:")) *framed = true;
    if (Error e = WriteText(c, *line + "\r\n")) {
      rerr = e;
      break;
    }
    if (line->empty()) break;
  }
  const std::string code = status_line.size() >= 12 ? status_line.substr(9, 3) : "";
  if (h.method == "HEAD" || code == "204" || code == "304") *framed = true;
  if (code.starts_with("1")) *framed = false;
  if (!rerr) {
    if (Error e = WriteText(c, up.TakePending())) rerr = e;
  }
  std::shared_ptr<CopyBuf> buf = GetCopyBuf();
  while (!rerr) {
    Result<size_t> n = target.Read(std::span<uint8_t>(buf->data(), buf->size()));
    if (!n.ok()) break;
    if (Result<size_t> w = c.Write(std::span<const uint8_t>(buf->data(), *n)); !w.ok()) rerr = w.error();
  }
  return rerr;
}

}  // namespace

void LocalProxy::handleConn(std::shared_ptr<ProxyServer> p, std::shared_ptr<netio::Conn> c) {
  BufReader r(*c);
  Result<uint8_t> first = r.Peek();
  if (!first.ok()) {
    (void)WriteText(*c, HTTPReply(400, "Bad Request", "empty or non-proxy request"));
    return;
  }
  // The handlers relay themselves and return the error that ended them.
  Error err;
  if (*first == 0x05 && (p->mode == "socks5" || p->mode == "both")) {
    err = serveSocks5(*p, r, c);
  } else if (HTTPFirstByte(*first) && (p->mode == "http" || p->mode == "both")) {
    err = serveHTTP(*p, r, c);
  } else {
    services_.BackendLogf("proxy: dispatch rejected first byte 0x%02x (mode=%s)", *first, p->mode);
    err = Error::New("unsupported proxy protocol on this listener");
  }
  if (err && !IsClosedErr(err)) services_.BackendLogf("proxy: %v", err);
}

void LocalProxy::relay(ProxyServer& p, const std::shared_ptr<netio::Conn>& c,
                       const std::shared_ptr<netio::Conn>& target, std::string pending) {
  {
    MutexLock l(p.mu);
    ++p.targets;
  }
  RelayOptions o;
  o.ctx = Background();
  o.clock = services_.Clock();
  o.idle_limit = kProxyIdle;
  o.a_pending = std::move(pending);
  if (Relay(c, target, std::move(o)) == RelayEnd::kIdle) services_.BackendLogf("proxy: idle connection reaped after 30m");
  (void)target->Close();
}

Result<std::shared_ptr<netio::Conn>> LocalProxy::dial(ProxyServer& p, const std::string& target) {
  if (TargetLogging()) services_.BackendLogf("proxy: target %s", target);
  return dialTarget(p.ctx, target);
}

Error LocalProxy::serveSocks5(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c) {
  HV_ASSIGN_OR_RETURN(std::string target, ReadSocks5(r, *c));
  Result<std::shared_ptr<netio::Conn>> t = dial(p, target);
  if (!t.ok()) {
    const bool down = t.error() == ErrTunnelDown() || t.error() == ErrExitNodeGone();
    (void)WriteText(*c, SocksReply(down ? kSocksFailure : kSocksHostUnreachable));
    return down ? t.error() : Errorf("dial %s: %w", target, t.error());
  }
  if (Error e = WriteText(*c, SocksReply(kSocksOK))) {
    (void)(*t)->Close();
    return Errorf("success reply: %w", e);
  }
  relay(p, c, *t, r.TakePending());
  return {};
}

Error LocalProxy::serveHTTP(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c) {
  // One request head after the other; each goes to its own host.
  for (bool first_head = true;; first_head = false) {
    Result<HTTPHead> h = ReadRequestHead(r);
    if (!h.ok()) return first_head ? Errorf("read request: %w", h.error()) : Error();
    if (h->method == "CONNECT") {
      const std::string target = WithDefaultPort(h->target);
      Result<std::shared_ptr<netio::Conn>> t = dial(p, target);
      if (!t.ok()) return RefuseHTTPDial(*c, target, t.error());
      if (Error e = WriteText(*c, HTTPReply(200, "Connection established", ""))) {
        (void)(*t)->Close();
        return Errorf("200 reply: %w", e);
      }
      relay(p, c, *t, r.TakePending());
      return {};
    }
    bool more = false;
    if (Error err = forwardHTTP(p, r, c, *h, &more)) return err;
    if (!more) return {};
  }
}

Error LocalProxy::forwardHTTP(ProxyServer& p, BufReader& r, const std::shared_ptr<netio::Conn>& c,
                              const HTTPHead& h, bool* more) {
  Result<AbsoluteTarget> abs = SplitAbsoluteTarget(h.target);
  if (!abs.ok()) {
    const std::string why = abs.error().Message();
    (void)WriteText(*c, HTTPReply(400, "Bad Request", why));
    return Error::New(why == "missing Host" ? "missing Host header" : why);
  }
  Result<std::shared_ptr<netio::Conn>> t = dial(p, abs->hostport);
  if (!t.ok()) return RefuseHTTPDial(*c, abs->hostport, t.error());
  // One request per upstream connection: the answer ends when the target
  // closes, and the next head is read from the client then.
  Error werr = WriteText(**t, RewrittenHead(h, *abs));
  if (!werr) werr = CopyRequestBody(h, r, **t);
  if (werr) {
    (void)(*t)->Close();
    return Errorf("rewrite: %w", werr);
  }
  {
    MutexLock l(p.mu);
    ++p.targets;
  }
  bool framed = false;
  const Error rerr = CopyHTTPAnswer(*c, **t, h, &framed);
  (void)(*t)->Close();
  *more = !rerr && framed;
  return {};
}

}  // namespace halvern::bridge

// Ingress forwards: a mesh port of this node, TCP or UDP, to a local
// service, with a page that tells a browser when the service is down.
#include <map>
#include <tuple>
#include <utility>

#include "base/html.h"
#include "halvern/bridge/forward.h"
#include "halvern/bridge/port_forwards.h"
#include "halvern/bridge/relay.h"
#include "net/netio/accept_loop.h"
#include "net/netio/socket.h"
#include "types/logger/lines.h"

namespace halvern::bridge {
namespace {

constexpr Duration kLocalDial = std::chrono::seconds(5);
constexpr Duration kUDPSessionIdle = std::chrono::seconds(30);

std::string ServiceUnavailablePage(const std::string& target) {
  const std::string esc = HTMLEscape(target);
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Service Unavailable</title><style>"
         "body{margin:0;background:#f2f2f4;font-family:-apple-system,system-ui,sans-serif;display:flex;"
         "align-items:center;justify-content:center;min-height:100vh}"
         ".card{background:#fff;border-radius:12px;padding:32px;max-width:480px;box-shadow:0 2px 8px rgba(0,0,0,.08)}"
         "code{font-family:ui-monospace,monospace;font-size:12px;color:#666}</style></head><body>"
         "<div class=\"card\"><h1>Service Temporarily Unavailable</h1>"
         "<p>The service behind this address is not reachable right now. Please check that the local app is "
         "running and that the tunnel is enabled in Velmora's \"Public Access\" settings.</p>"
         "<code>target: " +
         esc + "</code></div></body></html>";
}

void WriteServiceUnavailable(netio::Conn& c, const std::string& target) {
  (void)c.SetWriteDeadline(Time::Now().Add(std::chrono::seconds(3)));
  (void)c.SetReadDeadline(Time::Now().Add(std::chrono::seconds(2)));
  std::array<uint8_t, 4> head{};
  if (netio::ReadFull(c, head)) return;
  const std::string_view h(reinterpret_cast<const char*>(head.data()), head.size());
  static constexpr std::string_view kMethods[] = {"GET ", "HEAD", "POST", "PUT ", "OPTI", "DELE", "PATC", "CONN"};
  if (std::find(std::begin(kMethods), std::end(kMethods), h) == std::end(kMethods)) return;
  const std::string page = ServiceUnavailablePage(target);
  (void)c.Write(Sprintf(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      static_cast<int64_t>(page.size()), page));
}

}  // namespace

std::string PortForwards::OpenIngress(int32_t mesh_port, int32_t local_port) {
  if (mesh_port <= 0 || local_port <= 0) {
    services_.UserLogf("ingress-forward: refused, qvnetPort=%d localPort=%d (both must be positive)", mesh_port, local_port);
    return OpenResult("", 0, "both ports must be positive");
  }
  const std::string target = Sprintf("127.0.0.1:%d", local_port);
  const MeshRun run = services_.CurrentRun();
  const std::shared_ptr<MeshServer>& srv = run.srv;
  const std::string& dir = run.dir;
  std::optional<std::pair<std::string, std::shared_ptr<ForwardEntry>>> hit;
  if (srv) {
    MutexLock l(mu_);
    hit = ingress_tcp_.Lookup(mesh_port);
  }
  if (!srv) {
    services_.UserLogf("ingress-forward: refused, tunnel not running (qvnet:%d → 127.0.0.1:%d)", mesh_port, local_port);
    return OpenResult("", 0, "tunnel not running");
  }
  if (hit) {
    std::string old;
    {
      MutexLock el(hit->second->mu);
      old = std::exchange(hit->second->target, target);
    }
    services_.UserLogf("ingress-forward: reusing %s on qvnet:%d → %s (warm from previous enable)", hit->first, mesh_port,
             target);
    if (old != target) services_.UserLogf("ingress-forward: %s retargeted %s → %s (new connections)", hit->first, old, target);
    return OpenResult(hit->first, mesh_port, "");
  }
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", mesh_port));
  if (!ln.ok()) {
    services_.UserLogf("ingress-forward: qvnet listen on :%d failed: %v", mesh_port, ln.error());
    return OpenResult("", 0, "listen: " + ln.error().Message());
  }
  auto e = std::make_shared<ForwardEntry>();
  e->mesh_ln = *ln;
  e->local_port = mesh_port;
  std::tie(e->ctx, e->cancel) = WithCancel(Background());
  {
    MutexLock el(e->mu);
    e->target = target;
  }
  std::string token;
  {
    MutexLock l(mu_);
    token = ingress_tcp_.Put(mesh_port, e);
  }
  // The engine may have gone down meanwhile; its forwards are closed.
  if (services_.CurrentServer() != srv) {
    {
      MutexLock l(mu_);
      (void)ingress_tcp_.Remove(token);
    }
    e->Close();
    return OpenResult("", 0, "tunnel not running");
  }
  services_.Tasks()->Go("ing-accept", [this, e, token, dir] { runIngress(e, token, dir); });
  services_.UserLogf("ingress-forward: %s qvnet:%d → %s open", token, mesh_port, target);
  return OpenResult(token, mesh_port, "");
}

void PortForwards::runIngress(std::shared_ptr<ForwardEntry> e, std::string token, std::string dir) {
  netio::AcceptLoop(
      "ingress-forward " + token, *e->mesh_ln,
      [&](std::shared_ptr<netio::Conn> conn) {
        const netip::Addr peer = conn->RemoteAddr().ip.addr();
        // Held for as long as the connection is served.
        auto permit = std::make_shared<connlimit::Permit>(ingress_limiter_.Acquire(peer));
        if (!*permit) {
          (void)conn->Close();
          return;
        }
        Error err =
            services_.Tasks()->TryGo("ing-conn", [this, e, token, dir, conn, permit] { ingressConn(e, token, dir, conn); });
        if (err) {
          ingress_limiter_.Refuse(peer.Unmap().String(), err);
          (void)conn->Close();
        }
      },
      logger::AsLines(MeshBackendLogf(services_)));
}

void PortForwards::ingressConn(std::shared_ptr<ForwardEntry> e, const std::string& token, const std::string& dir,
                               std::shared_ptr<netio::Conn> c) {
  const std::string target = e->Target();
  auto [dctx, cancel] = WithTimeout(e->ctx, kLocalDial);
  Result<std::shared_ptr<netio::Conn>> local = netio::DialTCP(dctx, netip::MustParseAddrPort(target));
  cancel();
  if (!local.ok()) {
    const std::string line = Sprintf("ingress-forward %s: dial %s failed: %v", token, target, local.error());
    AppendDialError(dir, now(), line);
    services_.UserLine(line);
    WriteServiceUnavailable(*c, target);
    (void)c->Close();
    return;
  }
  RelayOptions o;
  o.ctx = e->ctx;
  o.clock = services_.Clock();
  Relay(c, *local, std::move(o));
  (void)(*local)->Close();
  (void)c->Close();
}

std::string PortForwards::CloseIngress(const std::string& token) {
  std::optional<std::shared_ptr<ForwardEntry>> e;
  {
    MutexLock l(mu_);
    e = ingress_tcp_.Remove(token);
  }
  if (e) {
    (*e)->Close();
    services_.UserLogf("ingress-forward: %s closed", token);
  }
  return R"({"ok":true})";
}

namespace {

struct UDPSession {
  std::shared_ptr<netio::PacketConn> conn;
  Context ctx;
  CancelFunc cancel;
};

}  // namespace

std::string PortForwards::OpenIngressUDP(int32_t mesh_port, int32_t local_port) {
  if (mesh_port <= 0 || local_port <= 0) {
    services_.UserLogf("ingress-forward-udp: refused, qvnetPort=%d localPort=%d (both must be positive)", mesh_port,
             local_port);
    return OpenResult("", 0, "both ports must be positive");
  }
  const MeshRun run = services_.CurrentRun();
  const std::shared_ptr<MeshServer>& srv = run.srv;
  std::string ip = !run.ipv4.empty() ? run.ipv4 : run.ipv6;
  if (!srv) {
    services_.UserLogf("ingress-forward-udp: refused, tunnel not running (qvnet:%d → 127.0.0.1:%d)", mesh_port, local_port);
    return OpenResult("", 0, "tunnel not running");
  }
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  Result<std::shared_ptr<netio::PacketConn>> pc = srv->ListenMeshPacket("udp", Sprintf("%s:%d", ip, mesh_port));
  if (!pc.ok()) {
    services_.UserLogf("ingress-forward-udp: qvnet listen packet on :%d failed: %v", mesh_port, pc.error());
    return OpenResult("", 0, "qvnet listen packet: " + pc.error().Message());
  }
  auto [ctx, cancel] = WithCancel(Background());
  std::string token;
  {
    MutexLock l(mu_);
    token = ingress_udp_.Put(mesh_port, cancel);
  }
  const netip::AddrPort local(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(local_port));
  std::shared_ptr<netio::PacketConn> ln = *pc;
  services_.Tasks()->Go("ing-udp", [this, ln, ctx = ctx, cancel = cancel, token, local] {
    serveUDP(ln, ctx, cancel, token, local);
  });
  services_.UserLogf("ingress-forward-udp: %s qvnet:%d → 127.0.0.1:%d open", token, mesh_port, local_port);
  return OpenResult(token, mesh_port, "");
}

std::string PortForwards::CloseIngressUDP(const std::string& token) {
  std::optional<CancelFunc> cancel;
  {
    MutexLock l(mu_);
    cancel = ingress_udp_.Remove(token);
  }
  if (cancel) {
    (*cancel)();
    services_.UserLogf("ingress-forward-udp: %s closed", token);
  }
  return R"({"ok":true})";
}

void PortForwards::serveUDP(std::shared_ptr<netio::PacketConn> ln, Context ctx, CancelFunc cancel, std::string token,
                            netip::AddrPort local) {
  auto sessions = std::make_shared<std::pair<Mutex, std::map<std::string, UDPSession>>>();
  std::vector<uint8_t> buf(65535);
  TaskGroup relays;
  while (!ctx.IsDone()) {
    (void)ln->SetReadDeadline(Time::Now().Add(std::chrono::seconds(1)));
    netip::AddrPort from;
    Result<size_t> n = ln->ReadFrom(buf, &from);
    if (!n.ok()) continue;
    const std::string key = from.String();
    std::shared_ptr<netio::PacketConn> sc;
    {
      MutexLock l(sessions->first);
      auto it = sessions->second.find(key);
      if (it != sessions->second.end()) sc = it->second.conn;
    }
    if (!sc) {
      Result<std::shared_ptr<netio::PacketConn>> s = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
      if (!s.ok()) {
        services_.UserLogf("ingress-forward-udp %s: dial local for %s: %v", token, key, s.error());
        continue;
      }
      sc = *s;
      UDPSession sess;
      sess.conn = sc;
      std::tie(sess.ctx, sess.cancel) = WithCancel(ctx);
      {
        MutexLock l(sessions->first);
        sessions->second[key] = sess;
      }
      relays.Go("ing-udp-reply", [this, sessions, sess, ln, from, local, key, token] {
        std::vector<uint8_t> rbuf(65535);
        for (;;) {
          if (sess.ctx.IsDone()) break;
          netip::AddrPort src;
          Result<size_t> m = sess.conn->ReadFrom(rbuf, &src);
          if (!m.ok()) break;
          if (src != local) continue;  // only the local service answers
          if (Result<size_t> w = ln->WriteTo(std::span<const uint8_t>(rbuf.data(), *m), from); !w.ok()) {
            services_.UserLogf("ingress-forward-udp %s: write qvnet for %s: %v", token, key, w.error());
            break;
          }
        }
        {
          MutexLock l(sessions->first);
          auto it = sessions->second.find(key);
          if (it != sessions->second.end() && it->second.conn == sess.conn) {
            it->second.cancel();
            sessions->second.erase(it);
          }
        }
        (void)sess.conn->Close();
      });
    }
    (void)sc->SetReadDeadline(Time::Now().Add(kUDPSessionIdle));
    if (Result<size_t> w = sc->WriteTo(std::span<const uint8_t>(buf.data(), *n), local); !w.ok()) {
      services_.UserLogf("ingress-forward-udp %s: write local for %s: %v", token, key, w.error());
    }
  }
  {
    MutexLock l(sessions->first);
    for (auto& [k, s] : sessions->second) {
      s.cancel();
      (void)s.conn->Close();
    }
    sessions->second.clear();
  }
  relays.Wait();
  (void)ln->Close();
  cancel();
}

}  // namespace halvern::bridge

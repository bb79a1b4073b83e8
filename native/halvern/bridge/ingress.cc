#include <map>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/forward.h"
#include "halvern/bridge/relay.h"
#include "net/netio/accept_loop.h"
#include "net/netio/socket.h"
#include "types/logger/lines.h"

namespace halvern::bridge {
namespace {

constexpr Duration kLocalDial = std::chrono::seconds(5);
constexpr Duration kUDPSessionIdle = std::chrono::seconds(30);

std::string ServiceUnavailablePage(const std::string& target) {
  std::string esc;
  for (char c : target) {
    if (c == '<') esc += "&lt;";
    else if (c == '>') esc += "&gt;";
    else if (c == '&') esc += "&amp;";
    else esc.push_back(c);
  }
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

std::string Bridge::OpenIngressForward(int32_t mesh_port, int32_t local_port) {
  if (mesh_port <= 0 || local_port <= 0) {
    userLogf("ingress-forward: refused, qvnetPort=%d localPort=%d (both must be positive)", mesh_port, local_port);
    return OpenResult("", 0, "both ports must be positive");
  }
  const std::string target = Sprintf("127.0.0.1:%d", local_port);
  std::shared_ptr<MeshServer> srv;
  std::string dir;
  std::optional<std::pair<std::string, std::shared_ptr<ForwardEntry>>> hit;
  {
    MutexLock l(mu_);
    if (run_) {
      srv = run_->srv;
      dir = run_->dir;
      hit = ingress_tcp_.Lookup(mesh_port);
    }
  }
  if (!srv) {
    userLogf("ingress-forward: refused, tunnel not running (qvnet:%d → 127.0.0.1:%d)", mesh_port, local_port);
    return OpenResult("", 0, "tunnel not running");
  }
  if (hit) {
    std::string old;
    {
      MutexLock el(hit->second->mu);
      old = std::exchange(hit->second->target, target);
    }
    userLogf("ingress-forward: reusing %s on qvnet:%d → %s (warm from previous enable)", hit->first, mesh_port,
             target);
    if (old != target) userLogf("ingress-forward: %s retargeted %s → %s (new connections)", hit->first, old, target);
    return OpenResult(hit->first, mesh_port, "");
  }
  Result<std::shared_ptr<netio::Listener>> ln = srv->Listen("tcp", Sprintf(":%d", mesh_port));
  if (!ln.ok()) {
    userLogf("ingress-forward: qvnet listen on :%d failed: %v", mesh_port, ln.error());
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
    if (!run_ || run_->srv != srv) {
      e->Close();
      return OpenResult("", 0, "tunnel not running");
    }
    token = ingress_tcp_.Put(mesh_port, e);
  }
  tasks_->Go("ing-accept", [this, e, token, dir] { runIngressForward(e, token, dir); });
  userLogf("ingress-forward: %s qvnet:%d → %s open", token, mesh_port, target);
  return OpenResult(token, mesh_port, "");
}

void Bridge::runIngressForward(std::shared_ptr<ForwardEntry> e, std::string token, std::string dir) {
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
            tasks_->TryGo("ing-conn", [this, e, token, dir, conn, permit] { ingressConn(e, token, dir, conn); });
        if (err) {
          ingress_limiter_.Refuse(peer.Unmap().String(), err);
          (void)conn->Close();
        }
      },
      logger::AsLines(BackendLogfOf(this)));
}

void Bridge::ingressConn(std::shared_ptr<ForwardEntry> e, const std::string& token, const std::string& dir,
                         std::shared_ptr<netio::Conn> c) {
  const std::string target = e->Target();
  auto [dctx, cancel] = WithTimeout(e->ctx, kLocalDial);
  Result<std::shared_ptr<netio::Conn>> local = netio::DialTCP(dctx, netip::MustParseAddrPort(target));
  cancel();
  if (!local.ok()) {
    const std::string line = Sprintf("ingress-forward %s: dial %s failed: %v", token, target, local.error());
    AppendDialError(dir, Now(), line);
    UserLine(line);
    WriteServiceUnavailable(*c, target);
    (void)c->Close();
    return;
  }
  RelayOptions o;
  o.ctx = e->ctx;
  o.clock = clock_;
  Relay(c, *local, std::move(o));
  (void)(*local)->Close();
  (void)c->Close();
}

std::string Bridge::CloseIngressForward(const std::string& token) {
  std::optional<std::shared_ptr<ForwardEntry>> e;
  {
    MutexLock l(mu_);
    e = ingress_tcp_.Remove(token);
  }
  if (e) {
    (*e)->Close();
    userLogf("ingress-forward: %s closed", token);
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

std::string Bridge::OpenIngressUDPForward(int32_t mesh_port, int32_t local_port) {
  if (mesh_port <= 0 || local_port <= 0) {
    userLogf("ingress-forward-udp: refused, qvnetPort=%d localPort=%d (both must be positive)", mesh_port,
             local_port);
    return OpenResult("", 0, "both ports must be positive");
  }
  std::shared_ptr<MeshServer> srv;
  std::string ip;
  {
    MutexLock l(mu_);
    if (run_) {
      srv = run_->srv;
      ip = !corv_ipv4_.empty() ? corv_ipv4_ : corv_ipv6_;
    }
  }
  if (!srv) {
    userLogf("ingress-forward-udp: refused, tunnel not running (qvnet:%d → 127.0.0.1:%d)", mesh_port, local_port);
    return OpenResult("", 0, "tunnel not running");
  }
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  Result<std::shared_ptr<netio::PacketConn>> pc = srv->ListenMeshPacket("udp", Sprintf("%s:%d", ip, mesh_port));
  if (!pc.ok()) {
    userLogf("ingress-forward-udp: qvnet listen packet on :%d failed: %v", mesh_port, pc.error());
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
  tasks_->Go("ing-udp", [this, ln, ctx = ctx, cancel = cancel, token, local] {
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
          userLogf("ingress-forward-udp %s: dial local for %s: %v", token, key, s.error());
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
              userLogf("ingress-forward-udp %s: write qvnet for %s: %v", token, key, w.error());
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
        userLogf("ingress-forward-udp %s: write local for %s: %v", token, key, w.error());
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
  });
  userLogf("ingress-forward-udp: %s qvnet:%d → 127.0.0.1:%d open", token, mesh_port, local_port);
  return OpenResult(token, mesh_port, "");
}

std::string Bridge::CloseIngressUDPForward(const std::string& token) {
  std::optional<CancelFunc> cancel;
  {
    MutexLock l(mu_);
    cancel = ingress_udp_.Remove(token);
  }
  if (cancel) {
    (*cancel)();
    userLogf("ingress-forward-udp: %s closed", token);
  }
  return R"({"ok":true})";
}

}  // namespace halvern::bridge

// Listeners, the peer's identification and the per-connection HTTP server.
#include "ipn/peerapi/server.h"

#include <zlib.h>

#include <cstring>

#include "net/http2serve/httpapi_handler.h"
#include "net/http2serve/server.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/accept_loop.h"
#include "net/netio/socket.h"
#include "net/netutil/conns.h"
#include "runtime/callback_pool.h"
#include "types/logger/lines.h"

namespace halvern::peerapi {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(kH2Preface.size() == 24);

bool isTCPNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

// A connection is served for as long as the peer keeps it, so a worker
// starts whenever none is idle, up to a bound above what the servers' caps
// admit at once plus those being identified; past it, connections wait for a
// worker to come free.
CallbackPool& connPool() {
  static CallbackPool& pool = CallbackPool::ForProcess(
      {.name = "peerapi-conn", .max_workers = 4 * connlimit::kPeerAPI.max_total, .idle_timeout = 10 * kSecond});
  return pool;
}

}  // namespace

std::array<uint16_t, 5> PreferredPorts(const netip::Addr& ip) {
  const auto b16 = ip.As16();
  std::array<uint16_t, 5> out{};
  for (size_t i = 0; i < out.size(); i++) {
    uint8_t tail[3] = {uint8_t(b16[13] + i), b16[14], b16[15]};
    const uLong crc = crc32(0L, tail, sizeof(tail));
    out[i] = uint16_t((crc | 0x8000) & 0xFFFF);
  }
  return out;
}

fakePeerAPIListener::fakePeerAPIListener(netip::Addr ip, uint16_t port) : ip_(ip), port_(port) {}

Result<std::shared_ptr<netio::Conn>> fakePeerAPIListener::Accept() {
  MutexLock lk(mu_);
  while (!closed_) cv_.Wait(mu_);
  return netio::ErrClosed();
}

Error fakePeerAPIListener::Close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.SignalAll();
  return Error();
}

netio::Addr fakePeerAPIListener::LocalAddr() const { return netio::Addr{"tcp", netip::AddrPort(ip_, port_), ""}; }

std::shared_ptr<Server> Server::New(std::weak_ptr<peerapi::Backend> b, logger::Logf logf, Options opts) {
  return std::make_shared<Server>(std::move(b), std::move(logf), std::move(opts));
}

Server::Server(std::weak_ptr<peerapi::Backend> b, logger::Logf logf, Options opts)
    : b_(std::move(b)),
      logf_(std::move(logf)),
      opts_(std::move(opts)),
      limiter_(opts_.limiter ? *opts_.limiter : connlimit::Limiter("peerapi", connlimit::kPeerAPI, logf_)) {}

Result<std::shared_ptr<Listener>> Server::Listen(const netip::Addr& ip) {
  const auto ports = PreferredPorts(ip);
  auto self = shared_from_this();
  auto b = b_.lock();
  // A host socket in this mode would open the peer API to the LAN.
  if (b && b->OnlyNetstack()) {
    return std::make_shared<Listener>(self, ip, std::make_shared<fakePeerAPIListener>(ip, ports[0]), ports[0]);
  }
  auto listenTCP = opts_.listenTCP ? opts_.listenTCP : [](const netip::AddrPort& at) { return netio::ListenTCP(at); };
  Error last;
  for (const uint16_t port : ports) {
    auto ln = listenTCP(netip::AddrPort(ip, port));
    if (ln.ok()) return std::make_shared<Listener>(self, ip, *ln, (*ln)->LocalAddr().ip.port());
    last = ln.error();
  }
  if (auto ln = listenTCP(netip::AddrPort(ip, 0)); ln.ok()) {
    return std::make_shared<Listener>(self, ip, *ln, (*ln)->LocalAddr().ip.port());
  } else {
    last = ln.error();
  }
  logf_("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: %v", last);
  return std::make_shared<Listener>(self, ip, std::make_shared<fakePeerAPIListener>(ip, 1), 1);
}

Listener::Listener(std::shared_ptr<Server> ps, netip::Addr ip, std::shared_ptr<netio::Listener> ln, uint16_t port)
    : ps(std::move(ps)), ip(ip), ln(std::move(ln)), port(port), urlStr(PeerAPIURL(ip, port)) {}

Listener::~Listener() {
  Close();
  task_.Join();
}

void Listener::StartServe() {
  if (!ln) return;
  task_ = Go("peerapi-accept", [this] { Serve(); });
}

void Listener::Serve() {
  if (!ln) return;
  netio::AcceptLoop(
      "peerapi", *ln,
      [this](std::shared_ptr<netio::Conn> c) {
        const netio::Addr ra = c->RemoteAddr();
        if (!isTCPNetwork(ra.network)) {
          ps->logf()("peerapi: unexpected RemoteAddr %#v", ra.String());
          (void)c->Close();
          return;
        }
        const netip::AddrPort remote(ra.ip.addr().Unmap(), ra.ip.port());
        if (!remote.addr().IsValid()) {
          ps->logf()("peerapi: bogus TCPAddr %#v", ra.String());
          (void)c->Close();
          return;
        }
        ServeConn(remote, c);
      },
      logger::AsLines(ps->logf()));
  (void)ln->Close();
}

void Listener::ServeConn(const netip::AddrPort& remote, std::shared_ptr<netio::Conn> c) {
  if (!track(c)) {
    (void)c->Close();
    return;
  }
  // WhoIs takes the backend's locks: never on the caller's task.
  Error err = connPool().TrySubmit([self = weak_from_this(), set = conns_, ps = ps, remote, c] {
    struct untrackOnExit {
      std::shared_ptr<connSet> set;
      std::shared_ptr<netio::Conn> c;
      ~untrackOnExit() {
        MutexLock lk(set->mu);
        set->conns.erase(c);
      }
    } guard{set, c};
    auto b = ps->backend();
    if (!b) {
      (void)c->Close();
      return;
    }
    auto who = b->WhoIs("tcp", remote);
    if (!who) {
      ps->logf()("peerapi: unknown peer %v", remote);
      (void)c->Close();
      return;
    }
    auto nm = b->NetMapNoPeers();
    if (!nm || !nm->SelfNode.Valid()) {
      ps->logf()("peerapi: no netmap");
      (void)c->Close();
      return;
    }
    auto info = std::make_shared<connInfo>();
    info->remoteAddr = remote;
    info->selfNode = nm->SelfNode;
    info->peerNode = who->node;
    info->peerUser = who->profile;
    info->isSelf = who->node.Valid() && nm->SelfNode->User == who->node->User;
    // Counted by peer node: all of a node's addresses, and those of the
    // subnets it routes, are one source.
    const connlimit::Permit permit =
        ps->limiter().Acquire(who->node.Valid() ? "node " + std::to_string(who->node->ID.value())
                                                : remote.addr().String());
    if (!permit) {
      (void)c->Close();
      return;
    }
    std::weak_ptr<peerapi::Backend> wb = b;
    b.reset();
    serveHTTPConn(
        c,
        [ps, info, wb](httpapi::ResponseWriter& w, const httpapi::Request& r) {
          auto be = wb.lock();
          if (!be) {
            httpapi::Error(w, "shutting down", 503);
            return;
          }
          Handler(ps, info, std::move(be)).ServeHTTP(w, r);
        },
        ps->opts_.http1, ps->opts_.http2);
  });
  if (err) {
    ps->limiter().Refuse(remote.addr().String(), err);
    untrack(c);
    (void)c->Close();
  }
}

bool Listener::track(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lk(conns_->mu);
  if (conns_->closed) return false;
  conns_->conns.insert(c);
  return true;
}

void Listener::untrack(const std::shared_ptr<netio::Conn>& c) {
  MutexLock lk(conns_->mu);
  conns_->conns.erase(c);
}

void Listener::Close() {
  if (ln) (void)ln->Close();
  std::set<std::shared_ptr<netio::Conn>> open;
  {
    MutexLock lk(conns_->mu);
    conns_->closed = true;
    open.swap(conns_->conns);
  }
  // Their tasks end once their connection fails.
  for (const auto& c : open) (void)c->Close();
}

void serveHTTPConn(const std::shared_ptr<netio::Conn>& c, const httpapi::Handler& handler,
                   const httpserve::Options& http1, http2serve::Options http2) {
  std::string first(kH2Preface.size(), '\0');
  size_t got = 0;
  if (http1.header_timeout > Duration{}) (void)c->SetReadDeadline(Time::Now().Add(http1.header_timeout));
  // Stop as soon as the bytes cannot be the preface: a short HTTP/1.1
  // request would otherwise wait for bytes that never come.
  while (got < first.size() && std::string_view(first).substr(0, got) == kH2Preface.substr(0, got)) {
    auto n = c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(first.data()) + got, first.size() - got));
    if (!n.ok()) break;
    got += *n;
  }
  first.resize(got);
  (void)c->SetReadDeadline(Time());
  if (first == kH2Preface) {
    http2.stream_request_bodies = true;
    http2serve::Server srv(http2serve::HTTPAPIHandler(handler), http2);
    srv.ServeConnFrom(c, std::move(first));
    return;
  }
  if (got == 0) {
    (void)c->Close();
    return;
  }
  serveHTTP1Conn(netutil::NewDrainBufConn(c, std::move(first)), handler, http1);
}

void serveHTTP1Conn(std::shared_ptr<netio::Conn> c, const httpapi::Handler& handler, httpserve::Options opts) {
  httpserve::Server srv(handler, opts);
  srv.ServeHere(c);
}

}  // namespace halvern::peerapi

// The peer API listeners of the node's own addresses.
#include "ipn/ipnlocal/peerapi_listener.h"

#include <net/if.h>
#include <sys/socket.h>

#include <array>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/local_listener.h"
#include "ipn/ipnlocal/peer_api.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/forwarding_conn.h"
#include "net/netio/socket.h"
#include "net/netmon/interfaces.h"
#include "net/netutil/conns.h"
#include "net/qvtun/wrapper.h"
#include "qvd/system.h"
#include "runtime/chan.h"

namespace halvern::ipnlocal {

namespace {

uint32_t crc32IEEE(std::span<const uint8_t> data) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Tells when the server is done with the connection.
class doneOnCloseConn final : public netio::ForwardingConn {
 public:
  doneOnCloseConn(std::shared_ptr<netio::Conn> c, DoneChan done) : ForwardingConn(std::move(c)), done_(done) {}
  Error Close() override {
    Error err = c_->Close();
    if (!closed_.exchange(true)) done_.Close();
    return err;
  }

 private:
  DoneChan done_;
  std::atomic<bool> closed_{false};
};

// Holds the port when no real listen worked; never accepts.
class placeholderListener final : public netio::Listener {
 public:
  explicit placeholderListener(netip::Addr ip) : ip_(ip) {}
  Result<std::shared_ptr<netio::Conn>> Accept() override {
    closed_.Recv();
    return netio::ErrClosed();
  }
  Error Close() override {
    if (!isClosed_.exchange(true)) closed_.Close();
    return Error();
  }
  netio::Addr LocalAddr() const override { return netio::Addr{"tcp", netip::AddrPort(ip_, 1), ""}; }

 private:
  const netip::Addr ip_;
  DoneChan closed_{0};
  std::atomic<bool> isClosed_{false};
};

}  // namespace

Error serveHTTPOnConn(std::shared_ptr<netio::Conn> c, httpapi::Handler handler) {
  DoneChan done(0);
  auto wrapped = std::make_shared<doneOnCloseConn>(std::move(c), done);
  {
    httpserve::Server srv(netutil::NewOneConnListener(wrapped), std::move(handler));
    done.Recv();
  }
  return Error();
}

std::array<uint16_t, 5> peerAPIPreferredPorts(const netip::Addr& ip) {
  uint32_t crc;
  if (ip.Is4()) {
    const auto b = ip.As4();
    crc = crc32IEEE(b);
  } else {
    const auto b = ip.As16();
    crc = crc32IEEE(b);
  }
  std::array<uint16_t, 5> out{};
  // Above the usual ephemeral range's start, below 65535.
  for (uint32_t i = 0; i < out.size(); i++) out[i] = uint16_t(32768 + (crc + i * 1000) % 32000);
  return out;
}

Result<std::shared_ptr<netio::Listener>> peerAPIServer::listen(const netip::Addr& ip, int ifIndex) {
  netio::Control control;
  if (ifIndex != 0) {
    control = [ifIndex](std::string_view, std::string_view, int fd) -> Error {
      // Best effort: the address bind alone already keeps it on the mesh.
      (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifIndex, sizeof(ifIndex));
      return Error();
    };
  }
  Error last;
  for (const uint16_t port : peerAPIPreferredPorts(ip)) {
    auto ln = netio::ListenTCP(netip::AddrPort(ip, port), control);
    if (ln.ok()) return *ln;
    last = ln.error();
  }
  auto ln = netio::ListenTCP(netip::AddrPort(ip, 0), control);
  if (ln.ok()) return *ln;
  last = ln.error();
  logf_("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: %v", last);
  return std::shared_ptr<netio::Listener>(std::make_shared<placeholderListener>(ip));
}

void peerAPIServer::handle(httpapi::ResponseWriter& w, const httpapi::Request&) {
  httpapi::Error(w, "404 page not found", 404);
}

void peerAPIListener::serve() {
  if (!ln) return;
  task = Go("peerapi-serve", [this] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      localConnPool().Submit([conns = conns, server = ps, conn = *c] { serveTracked(conns, server, conn); });
    }
  });
}

void peerAPIListener::ServeConn(const netip::AddrPort&, std::shared_ptr<netio::Conn> c) {
  serveTracked(conns, ps, std::move(c));
}

void peerAPIListener::serveTracked(const std::shared_ptr<connSet>& set, const std::shared_ptr<peerAPIServer>& server,
                                   std::shared_ptr<netio::Conn> c) {
  {
    MutexLock lk(set->mu);
    if (set->closed) {
      (void)c->Close();
      return;
    }
    set->conns.insert(c);
  }
  (void)serveHTTPOnConn(c, [server](httpapi::ResponseWriter& w, const httpapi::Request& r) { server->handle(w, r); });
  MutexLock lk(set->mu);
  set->conns.erase(c);
}

void peerAPIListener::Close() {
  if (ln) (void)ln->Close();
  // Connections still open would keep their tasks past the listener.
  std::set<std::shared_ptr<netio::Conn>> open;
  {
    MutexLock lk(conns->mu);
    conns->closed = true;
    open.swap(conns->conns);
  }
  for (const auto& c : open) (void)c->Close();
}

std::pair<uint16_t, bool> LocalBackend::GetPeerAPIPort(const netip::Addr& ip) {
  const auto ports = peerAPIPortsAtomic_.Load();
  if (!ports) return {0, false};
  auto it = ports->find(ip);
  if (it == ports->end()) return {0, false};
  return {it->second, true};
}

void LocalBackend::closePeerAPIListenersLocked() {
  peerAPIServer_.reset();
  for (const auto& pln : peerAPIListeners_) pln->Close();
  peerAPIListeners_.clear();
  peerAPIPortsAtomic_.Store(nullptr);
}

void LocalBackend::initPeerAPIListenerLocked() {
  logf_("[v1] initPeerAPIListener: entered");
  if (shutdownCalled_) {
    logf_("[v1] initPeerAPIListener: shutting down");
    return;
  }
  const auto nm = currentNode()->NetMap();
  if (!nm) {
    logf_("[v1] initPeerAPIListener: no netmap");
    return;
  }
  const auto addrs = nm->GetAddresses();
  if (addrs.Len() == peerAPIListeners_.size()) {
    bool same = true;
    for (size_t i = 0; i < addrs.Len() && same; i++) same = peerAPIListeners_[i]->ip == addrs.At(i).addr();
    if (same) {
      logf_("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", int(addrs.Len()));
      return;
    }
  }
  closePeerAPIListenersLocked();
  if (!nm->SelfNode.Valid() || addrs.Len() == 0) {
    logf_("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }
  auto ps = std::make_shared<peerAPIServer>(logf_);
  peerAPIServer_ = ps;
  const bool onlyNetstack = sys_->IsNetstack();
  auto ports = std::make_shared<std::map<netip::Addr, uint16_t>>();
  for (size_t i = 0; i < addrs.Len(); i++) {
    const netip::Addr ip = addrs.At(i).addr();
    auto pln = std::make_shared<peerAPIListener>();
    pln->ps = ps;
    pln->ip = ip;
    pln->lb = weak_from_this();
    if (i > 0 && onlyNetstack && !peerAPIListeners_.empty()) {
      pln->port = peerAPIListeners_.front()->port;
    } else {
      int ifIndex = 0;
      if (auto idx = netmon::CorvaneInterfaceIndex(); idx.ok()) ifIndex = *idx;
      if (ifIndex == 0) {
        if (auto [tun, ok] = sys_->Tun.GetOK(); ok && tun) {
          if (auto name = tun->Name(); name.ok()) ifIndex = int(if_nametoindex(name->c_str()));
        }
      }
      auto ln = ps->listen(ip, ifIndex);
      if (!ln.ok()) {
        logf_("[unexpected] peerapi listen(%q) error: %v", ip.String(), ln.error());
        continue;
      }
      pln->ln = *ln;
      pln->port = (*ln)->LocalAddr().ip.port();
    }
    pln->urlStr = peerAPIURL(ip, pln->port);
    logf_("peerapi: serving on %s", pln->urlStr);
    pln->serve();
    peerAPIListeners_.push_back(pln);
    (*ports)[ip] = pln->port;
  }
  peerAPIPortsAtomic_.Store(std::move(ports));
  goTracked([](LocalBackend& b) { b.doSetHostinfoFilterServices(); });
}

}  // namespace halvern::ipnlocal

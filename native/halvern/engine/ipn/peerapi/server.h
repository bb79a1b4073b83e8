// File: ipn/peerapi/server.h
//
// The peer API server: one `Server` per set of node addresses, one
// `Listener` per address, one `Handler` view per request. The backend
// creates the server, calls Listen for each of its addresses, runs StartServe
// for each, hands the userspace stack's connections to ServeConn, and closes
// the listeners when its addresses change or it shuts down.
//
// A connection is identified by the peer's mesh address (WhoIs), admitted
// under the caps per peer node, then served HTTP/1.1 or HTTP/2 with prior
// knowledge, chosen by its first 24 bytes; every read has a deadline.
//
// Threads: StartServe runs the accept loop on the listener's own task; each
// connection runs on a task of its own (or the runner given to the server),
// which takes the backend's locks for WhoIs, so ServeConn may be called with
// them held. Close closes the listener and every connection it serves and
// does not wait for their tasks; the destructor also joins the accept loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "ipn/peerapi/backend.h"
#include "ipn/peerapi/peerapi.h"
#include "net/httpapi/httpapi.h"
#include "net/connlimit/conn_limiter.h"
#include "net/http2serve/session.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::peerapi {

using DNSNameFilter = std::function<bool(std::string_view name)>;

// Resolves DNS queries that peers send to the DNS-over-HTTPS route.
class peerDNSQueryHandler {
 public:
  virtual ~peerDNSQueryHandler() = default;
  virtual Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                          const netip::AddrPort& from,
                                                          const DNSNameFilter& allowName) = 0;
};

// The five ports Listen tries first for ip, in order.
std::array<uint16_t, 5> PreferredPorts(const netip::Addr& ip);

class Server;
class Listener;

// The state of one served connection, fixed when it is accepted.
struct connInfo {
  netip::AddrPort remoteAddr;
  bool isSelf = false;
  corvcfg::NodeView selfNode;
  corvcfg::NodeView peerNode;
  corvcfg::UserProfileView peerUser;
};

// The view of the calling peer for one request (the server's handling,
// checks and dispatch included).
class Handler final : public PeerAPIHandler {
 public:
  Handler(std::shared_ptr<Server> ps, std::shared_ptr<const connInfo> c, std::shared_ptr<peerapi::Backend> b);

  // PeerAPIHandler
  bool CanDebug() const override { return canDebug(); }
  bool IsSelfUntagged() const override;
  peerapi::Backend& LocalBackend() const override { return *b_; }
  logger::Logf Logf() const override;
  corvcfg::NodeView Peer() const override { return c_->peerNode; }
  corvcfg::PeerCapMap PeerCaps() const override;
  netip::AddrPort RemoteAddr() const override { return c_->remoteAddr; }
  corvcfg::NodeView Self() const override { return c_->selfNode; }

  // The request checks, the security headers and the dispatch.
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r);

  bool canDebug() const;
  bool canIngress() const;
  bool peerHasCap(const corvcfg::peercap::Cap& cap) const;
  bool isAddressValid(const netip::Addr& a) const;
  // Empty when the Host passes, else the refusal reason.
  std::string validateHost(const std::string& host) const;

  // The DNS-over-HTTPS route (doh.cc).
  void handleDNSQuery(httpapi::ResponseWriter& w, const httpapi::Request& r);
  std::pair<bool, DNSNameFilter> isPeerAPIDNSAllowed(const httpapi::Request& r);

 private:
  void handleHello(httpapi::ResponseWriter& w) const;
  // Whether path was a debug route (answered).
  bool serveDebug(httpapi::ResponseWriter& w, const httpapi::Request& r);

  const std::shared_ptr<Server> ps_;
  const std::shared_ptr<const connInfo> c_;
  const std::shared_ptr<peerapi::Backend> b_;
};

// Whether a request looks like a browser's and gets the security headers.
bool peerAPIRequestShouldGetSecurityHeaders(const httpapi::Request& r);

// A listener that never yields a connection: Accept blocks until Close.
// `port` is what LocalAddr reports (1 for the fallback of Listen).
class fakePeerAPIListener final : public netio::Listener {
 public:
  fakePeerAPIListener(netip::Addr ip, uint16_t port);
  Result<std::shared_ptr<netio::Conn>> Accept() override;
  Error Close() override;
  netio::Addr LocalAddr() const override;

 private:
  const netip::Addr ip_;
  const uint16_t port_;
  std::atomic<bool> closing_{false};
  Mutex mu_;
  CondVar cv_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    // Null when the engine has no DNS manager.
    std::shared_ptr<peerDNSQueryHandler> resolver;
    // Opens a TCP listener; default: a host socket. For tests.
    std::function<Result<std::shared_ptr<netio::Listener>>(const netip::AddrPort&)> listenTCP;
    // Caps on the connections served at once, per peer node and in all;
    // the backend passes one limiter that outlives its servers.
    std::optional<connlimit::Limiter> limiter;
    // Each connection's deadlines: its first bytes and HTTP/1.1 requests
    // (http1), HTTP/2 (http2).
    httpserve::Options http1;
    http2serve::Options http2;
  };

  // b: held weakly; logf: the backend's log function.
  static std::shared_ptr<Server> New(std::weak_ptr<peerapi::Backend> b, logger::Logf logf, Options opts = {});

  // A listener for the node address ip: the derived ports, then port 0,
  // then a fake listener on port 1. When the engine runs only on its
  // userspace stack, no host socket: a virtual listener on the first
  // derived port that only ServeConn feeds.
  Result<std::shared_ptr<Listener>> Listen(const netip::Addr& ip);

  const logger::Logf& logf() const { return logf_; }
  const std::shared_ptr<peerDNSQueryHandler>& resolver() const { return opts_.resolver; }
  std::shared_ptr<peerapi::Backend> backend() const { return b_.lock(); }
  const connlimit::Limiter& limiter() const { return limiter_; }
  // The DNS route's forwarding limit (5 s); tests shorten it.
  Duration dnsForwardLimit = 5 * kSecond;

  Server(std::weak_ptr<peerapi::Backend> b, logger::Logf logf, Options opts);

 private:
  friend class Listener;

  const std::weak_ptr<peerapi::Backend> b_;
  const logger::Logf logf_;
  const Options opts_;
  const connlimit::Limiter limiter_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // ln may be null: the address shares another listener's port and gets
  // connections only through ServeConn.
  Listener(std::shared_ptr<Server> ps, netip::Addr ip, std::shared_ptr<netio::Listener> ln, uint16_t port);
  // Closes, and joins the accept loop.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::shared_ptr<Server> ps;
  const netip::Addr ip;
  const std::shared_ptr<netio::Listener> ln;
  const uint16_t port;
  const std::string urlStr;

  // The accept loop; returns when ln is closed or fails. Nothing without ln.
  void Serve();
  // Runs Serve on the listener's own task.
  void StartServe();
  // Identifies the peer and serves the connection on a task of its own;
  // returns at once. After Close the connection is closed instead.
  void ServeConn(const netip::AddrPort& remote, std::shared_ptr<netio::Conn> c);
  // Closes ln and every connection still served. Idempotent.
  void Close();

 private:
  void serveOne(const netip::AddrPort& remote, const std::shared_ptr<netio::Conn>& c);
  bool track(const std::shared_ptr<netio::Conn>& c);
  void untrack(const std::shared_ptr<netio::Conn>& c);

  // Shared with connection tasks, which may outlive the listener.
  struct connSet {
    Mutex mu;
    bool closed HV_GUARDED_BY(mu) = false;
    std::set<std::shared_ptr<netio::Conn>> conns HV_GUARDED_BY(mu);
  };
  const std::shared_ptr<connSet> conns_ = std::make_shared<connSet>();
  Task task_;
};

// Serves one connection with handler: HTTP/2 when its first bytes are the
// client preface, else HTTP/1.1; returns when the connection is done. The
// first bytes have http1's header_timeout to arrive.
void serveHTTPConn(const std::shared_ptr<netio::Conn>& c, const httpapi::Handler& handler,
                   const httpserve::Options& http1 = {}, http2serve::Options http2 = {});
// Serves HTTP/1.1 with handler on c alone (the listener reports
// "one-conn-listener"); returns once the connection is done.
void serveHTTP1Conn(std::shared_ptr<netio::Conn> c, const httpapi::Handler& handler,
                    httpserve::Options opts = {});

}  // namespace halvern::peerapi

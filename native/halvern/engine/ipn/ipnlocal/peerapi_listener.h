// File: ipn/ipnlocal/peerapi_listener.h
//
// The peer API's listeners, one per own mesh address, and a minimal server
// behind them that answers every request with 404 until the real peer API
// replaces it. Also the helper that serves HTTP on one accepted connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

class LocalBackend;

// Serves HTTP with handler on c alone (the listener reports
// "one-conn-listener") and returns once the connection is done.
Error serveHTTPOnConn(std::shared_ptr<netio::Conn> c, httpapi::Handler handler);

// The peer API's request handling, shared by every listener.
class peerAPIServer {
 public:
  explicit peerAPIServer(logger::Logf logf) : logf_(std::move(logf)) {}

  // A TCP listener on ip (bound to interface ifIndex when not 0): five ports
  // derived from the address first, then any port; when all fail, a
  // placeholder on port 1 that never accepts.
  Result<std::shared_ptr<netio::Listener>> listen(const netip::Addr& ip, int ifIndex);
  void handle(httpapi::ResponseWriter& w, const httpapi::Request& r);

 private:
  const logger::Logf logf_;
};

// The five ports listen tries first for ip.
std::array<uint16_t, 5> peerAPIPreferredPorts(const netip::Addr& ip);

// Closing ends the accept loop; the destructor closes and waits for it.
struct peerAPIListener {
  peerAPIListener() = default;
  ~peerAPIListener() { Close(); }
  peerAPIListener(const peerAPIListener&) = delete;
  peerAPIListener& operator=(const peerAPIListener&) = delete;
  std::shared_ptr<peerAPIServer> ps;
  netip::Addr ip;
  std::weak_ptr<LocalBackend> lb;
  std::shared_ptr<netio::Listener> ln;  // absent for a shared port
  std::string urlStr;
  uint16_t port = 0;

  // The accept loop; ends when ln is closed.
  void serve();
  // Serves one connection the userspace stack terminated.
  void ServeConn(const netip::AddrPort& src, std::shared_ptr<netio::Conn> c);
  // Closes ln and every connection still being served.
  void Close();

  // The connections being served; shared with their tasks.
  struct connSet {
    Mutex mu;
    bool closed HV_GUARDED_BY(mu) = false;
    std::set<std::shared_ptr<netio::Conn>> conns HV_GUARDED_BY(mu);
  };
  const std::shared_ptr<connSet> conns = std::make_shared<connSet>();
  Task task;

 private:
  static void serveTracked(const std::shared_ptr<connSet>& set, const std::shared_ptr<peerAPIServer>& server,
                           std::shared_ptr<netio::Conn> c);
};

}  // namespace halvern::ipnlocal

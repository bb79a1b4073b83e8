// File: halvern/bridge/port_forwards.h
//
// `PortForwards`: the port forwards (a loopback port to a peer's service)
// and the ingress forwards (a mesh port, TCP or UDP, to a local service) of
// the engine's runs, and the fixed local ports of forward targets. Each call
// answers a JSON document.
//
//   PortForwards fwd(services, connlimit::kIngress);
//   std::string doc = fwd.OpenPort("nodeb", 22, 0);  // {"ok":true,"token":"fwd-1","localPort":...}
//
// Its mutex guards the tables and the port assignments only, and is the
// innermost lock: nothing of MeshServices is called with it held, so the
// bridge may call LoadPortAssignments under its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "halvern/bridge/forward_table.h"
#include "halvern/bridge/local_sock.h"
#include "halvern/bridge/mesh_services.h"
#include "net/connlimit/conn_limiter.h"
#include "net/connlimit/limits.h"
#include "runtime/context.h"

namespace halvern::bridge {

struct ForwardEntry;

class PortForwards {
 public:
  // services outlives the forwards; limits cap the connections peers hold
  // on the ingress forwards, per peer address and across all of them.
  PortForwards(MeshServices& services, const connlimit::Limits& limits);
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  std::string OpenPort(const std::string& host, int32_t port, int32_t requested_local_port) HV_EXCLUDES(mu_);
  // Closes a port or an ingress forward.
  std::string ClosePort(const std::string& token) HV_EXCLUDES(mu_);
  std::string ActiveJSON() HV_EXCLUDES(mu_);
  std::string OpenIngress(int32_t mesh_port, int32_t local_port) HV_EXCLUDES(mu_);
  std::string CloseIngress(const std::string& token) HV_EXCLUDES(mu_);
  std::string OpenIngressUDP(int32_t mesh_port, int32_t local_port) HV_EXCLUDES(mu_);
  std::string CloseIngressUDP(const std::string& token) HV_EXCLUDES(mu_);
  // Every forward, when the engine goes down.
  void CloseAll() HV_EXCLUDES(mu_);
  // The recorded fixed ports of dir, for a new run.
  void LoadPortAssignments(const std::string& dir) HV_EXCLUDES(mu_);

 private:
  // OpenPort's listener for target: the requested port, else its fixed
  // port, else any; or the answer that refuses. Lines go to the user log
  // once mu_ is free.
  std::optional<std::string> listenLocked(const std::string& target, int32_t requested_local_port,
                                          std::shared_ptr<LocalListener>* ln, std::vector<std::string>* lines)
      HV_REQUIRES(mu_);
  void persistPortAssignmentsLocked(const std::string& dir) HV_REQUIRES(mu_);
  Result<int> assignFixedPortLocked(const std::string& target) HV_REQUIRES(mu_);
  void runForward(std::shared_ptr<ForwardEntry> e, std::string token, std::shared_ptr<MeshServer> srv);
  void watchIdle(std::shared_ptr<ForwardEntry> e, std::string token);
  void proxyConn(std::shared_ptr<ForwardEntry> e, const std::string& token, std::shared_ptr<MeshServer> srv,
                 std::shared_ptr<netio::Conn> c);
  void runIngress(std::shared_ptr<ForwardEntry> e, std::string token, std::string dir);
  void ingressConn(std::shared_ptr<ForwardEntry> e, const std::string& token, const std::string& dir,
                   std::shared_ptr<netio::Conn> c);
  void serveUDP(std::shared_ptr<netio::PacketConn> ln, Context ctx, CancelFunc cancel, std::string token,
                netip::AddrPort local);
  Time now() { return services_.Clock()->Now(); }

  MeshServices& services_;
  const connlimit::Limiter ingress_limiter_;
  Mutex mu_;
  ForwardTable<std::string, std::shared_ptr<ForwardEntry>> egress_tcp_ HV_GUARDED_BY(mu_){"fwd"};
  ForwardTable<int32_t, std::shared_ptr<ForwardEntry>> ingress_tcp_ HV_GUARDED_BY(mu_){"ing"};
  ForwardTable<int32_t, CancelFunc> ingress_udp_ HV_GUARDED_BY(mu_){"ing-udp"};
  std::optional<std::map<std::string, int>> port_assignments_ HV_GUARDED_BY(mu_);
  bool port_assignments_dirty_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::bridge

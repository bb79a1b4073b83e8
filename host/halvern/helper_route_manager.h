// File: host/halvern/helper_route_manager.h
//
// `HelperRouteManager`: in system-TUN mode, the main window's status
// documents make the helper give the TUN device the node's mesh addresses
// and the mesh routes, extend the desktop's proxy bypass with the mesh
// prefixes, and add or remove the exit-node routes as the exit node comes
// and goes. Every helper call runs on one queue of its own, in the order the
// documents asked for them, so a removal asked for before an add never runs
// after it. In userspace mode (no TUN name) nothing is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/route_manager.h"
#include "host/halvern/system_helper.h"
#include "qvtime/clock.h"
#include "runtime/serial/serial_queue.h"

namespace velmora::core {

struct RouteManagerDeps {
  std::shared_ptr<SystemHelper> helper;
  std::shared_ptr<halvern::qvtime::Clock> clock;
  // The mesh prefixes, after each addCorvnetRoutes answer (on the queue).
  std::function<void(const std::vector<std::string>&)> proxy_bypass;
  // The bridge's TUN name and mesh prefixes; by default the core's bridge.
  std::function<std::string(EmbeddedQvCore&)> tun_name;
  std::function<std::vector<std::string>(EmbeddedQvCore&)> corvnet_prefixes;
  std::function<void(const std::string&)> log;
};

class HelperRouteManager final : public RouteManager {
 public:
  explicit HelperRouteManager(RouteManagerDeps deps);
  void OnStatus(const std::string& status_doc, EmbeddedQvCore& core) override;
  void ForgetInstalledTun() override;
  // Waits until every helper call queued so far has run.
  void Drain();

 private:
  void MaybeInstallRoutes(const std::string& doc, const std::string& tun, EmbeddedQvCore& core);
  void MaybeManageExitRoutes(const std::string& doc, const std::string& tun);
  void Install(const std::string& tun, std::optional<std::string> ipv4, std::optional<std::string> ipv6, int v4_len,
               int v6_len, const std::vector<std::string>& prefixes);

  const RouteManagerDeps deps_;
  halvern::Mutex mu_;
  std::optional<std::string> last_installed_tun_ HV_GUARDED_BY(mu_);
  std::optional<std::string> last_exit_node_ HV_GUARDED_BY(mu_);
  std::optional<std::string> exit_routes_on_ HV_GUARDED_BY(mu_);
  // Last: it runs what is queued before the state above goes.
  halvern::SerialQueue queue_;
};

}  // namespace velmora::core

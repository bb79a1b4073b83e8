// File: wgengine/netlogger.h
//
// The slot through which the flow-log feature plugs its network flow logger
// into the engine. When the feature has filled `HookNewNetLogger`, the
// engine makes one logger at construction, hands it every reconfiguration,
// and shuts it down after the engine has closed.
#pragma once

#include <functional>
#include <memory>

#include "feature/feature.h"
#include "health/health.h"
#include "net/netmon/monitor.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/router/router.h"

namespace halvern::qvtun {
class Wrapper;
}  // namespace halvern::qvtun
namespace halvern::magicsock {
class Conn;
}  // namespace halvern::magicsock

namespace halvern::wgengine {

class NetLogSource;

// The network flow logger as the engine drives it; called under the
// engine's configuration lock, one call at a time.
class NetLogger {
 public:
  virtual ~NetLogger() = default;
  // A reconfiguration with this router configuration (changed or not):
  // whether the logger's own state changed.
  virtual bool Reconfig(const router::Config& router_cfg, bool router_changed) = 0;
  // The reconfiguration that changed something has been applied.
  virtual void ReconfigDone() = 0;
  // The engine has closed; the logger stops for good.
  virtual void Shutdown() = 0;
};

// What the logger is made from. The parts live as long as the engine.
struct NetLoggerDeps {
  logger::Logf Logf;
  std::shared_ptr<qvtun::Wrapper> Tun;
  std::shared_ptr<magicsock::Conn> MagicConn;
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker Health;
  std::shared_ptr<eventbus::Bus> Bus;
  // The node identities the backend gave the engine last (may be none).
  std::function<std::shared_ptr<NetLogSource>()> LogSource;
};

// Makes the logger; none (null) leaves the engine without one. Filled by
// the flow-log feature.
extern feature::Hook<std::shared_ptr<NetLogger>(const NetLoggerDeps&)> HookNewNetLogger;

}  // namespace halvern::wgengine

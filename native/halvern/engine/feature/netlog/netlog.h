// File: feature/netlog/netlog.h
//
// The "netlog" feature: the controller that the engine drives on every
// reconfiguration, running the flow logger exactly while the node has both
// log IDs, a router configuration and no "QV_NO_LOGS_NO_SUPPORT".
#pragma once

#include <memory>
#include <string>

#include "types/logid/logid.h"
#include "wgengine/netlog/netlog.h"
#include "wgengine/netlogger.h"

namespace halvern::netlogfeature {

// Registers the feature and sets wgengine::HookNewNetLogger; nothing when
// the feature is disabled. Call once, before the engine is made.
void Init();

class netLogger final : public wgengine::NetLogger {
 public:
  // baseURL: empty for the project's log service (tests give a collector).
  explicit netLogger(wgengine::NetLoggerDeps deps, std::string baseURL = {});
  bool Reconfig(const router::Config& cfg, bool routerChanged) override;
  void ReconfigDone() override;
  void Shutdown() override;

  bool running() { return logger_.Running(); }

 private:
  void applyRoutes(const router::Config& cfg);
  void stop();

  const wgengine::NetLoggerDeps deps_;
  const std::string baseURL_;
  netlog::Logger logger_;
  logid::PrivateID nodeID_;
  logid::PrivateID domainID_;
  bool logExitFlows_ = false;
  bool shouldRun_ = false;
};

std::shared_ptr<wgengine::NetLogger> newNetLogger(const wgengine::NetLoggerDeps& deps);

}  // namespace halvern::netlogfeature

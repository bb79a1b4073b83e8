// File: halvern/bridge/bridge_internal.h
//
// The run record shared by the bridge's sources.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "halvern/bridge/bridge.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::bridge {

// One life of the engine, from a successful start to the next Down. Tasks of
// a run hold it and compare it with the bridge's current run before they
// change shared state. The late close of a timed-out Down owns it too.
struct Bridge::Run {
  std::shared_ptr<MeshServer> srv;
  Context ctx;
  CancelFunc cancel;
  std::string dir;
  // Closed once the server's Close has returned.
  DoneChan closed{0};
  std::shared_ptr<NotifyWatcher> watcher;  // guarded by the bridge's mu_
};

// The bridge's backend log as a logger, for parts that take one; repeats of
// one format are throttled as the bridge's own lines are.
logger::Logf BackendLogfOf(Bridge* b);

}  // namespace halvern::bridge

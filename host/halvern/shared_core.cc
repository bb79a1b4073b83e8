// The process's one engine core and the real things it is made over.
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "host/halvern/c_bridge.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/netlink_path_monitor.h"
#include "host/halvern/state_dir.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace velmora::core {
namespace {

struct SharedCore {
  halvern::Mutex mu;
  std::shared_ptr<channel::MainQueue> main HV_GUARDED_BY(mu);
  std::shared_ptr<DeskMedia> desk HV_GUARDED_BY(mu);
  std::shared_ptr<EmbeddedQvCore> core HV_GUARDED_BY(mu);
};

// Never destroyed: engine threads and queued tasks may still reach the core
// while the process exits.
SharedCore& TheSharedCore() {
  static SharedCore* const shared = new SharedCore;
  return *shared;
}

}  // namespace

EmbeddedQvCore::Options EmbeddedQvCore::DesktopOptions(std::shared_ptr<channel::MainQueue> main,
                                                       std::shared_ptr<DeskMedia> desk, std::string state_dir) {
  halvern::logger::Logf logf = halvern::logger::FromLines(halvern::logger::StdLog);
  return {
      .library = NewCBridgeLibrary(),
      .main = std::move(main),
      .clock = std::make_shared<halvern::qvtime::StdClock>(),
      .state_dir = std::move(state_dir),
      .desk = std::move(desk),
      .path_monitor = [logf]() -> std::unique_ptr<PathMonitor> {
        auto monitor = NetlinkPathMonitor::Open(halvern::logger::WithPrefix(logf, "network: "));
        if (!monitor.ok()) {
          logf("velmora: no network path monitor: %v", monitor.error());
          return nullptr;
        }
        return std::move(*monitor);
      },
      .logf = logf,
  };
}

void EmbeddedQvCore::InstallShared(std::shared_ptr<channel::MainQueue> main, std::shared_ptr<DeskMedia> desk) {
  SharedCore& s = TheSharedCore();
  halvern::MutexLock l(s.mu);
  if (s.main) return;
  s.main = std::move(main);
  s.desk = std::move(desk);
}

std::shared_ptr<EmbeddedQvCore> EmbeddedQvCore::Shared() {
  SharedCore& s = TheSharedCore();
  halvern::MutexLock l(s.mu);
  if (!s.core && s.main) s.core = New(DesktopOptions(s.main, s.desk, PrepareStateDir()));
  return s.core;
}

}  // namespace velmora::core

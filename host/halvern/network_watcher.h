// File: host/halvern/network_watcher.h
//
// `NetworkWatcher`: while the engine runs, asks it to rebind its
// peer-transport sockets whenever the set of usable interfaces changes, at
// most once per 500 ms. A change inside that interval is not lost: one
// re-check runs when the interval ends.
//
// Every step runs on the watcher's own serial queue "network-watcher";
// Start and Stop return at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "host/halvern/path_monitor.h"
#include "qvtime/clock.h"
#include "runtime/serial/serial_queue.h"
#include "types/logger/logger.h"

namespace velmora::core {

class NetworkWatcher {
 public:
  using Rebind = std::function<std::string()>;
  static constexpr halvern::Duration kMinInterval = 500 * halvern::kMillisecond;

  NetworkWatcher(std::unique_ptr<PathMonitor> monitor, Rebind rebind, std::shared_ptr<halvern::qvtime::Clock> clock,
                 halvern::logger::Logf logf);
  // Cancels the monitor and finishes the steps already queued.
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  void Start();
  void Stop();

 private:
  void Handle(const NetworkPath& path);
  void Recheck();

  const std::unique_ptr<PathMonitor> monitor_;
  const Rebind rebind_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  const halvern::logger::Logf logf_;
  // Only the queue's thread uses these.
  bool started_ = false;
  std::optional<halvern::Time> last_rebind_;
  std::optional<std::string> last_signature_;
  std::optional<NetworkPath> deferred_;  // the newest path seen inside the interval
  bool recheck_scheduled_ = false;
  // Last, so that it is destroyed first: its remaining steps use the fields above.
  halvern::SerialQueue queue_;
};

}  // namespace velmora::core

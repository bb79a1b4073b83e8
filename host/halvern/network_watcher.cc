#include "host/halvern/network_watcher.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora::core {

std::string PathSignature(const NetworkPath& path) {
  std::vector<std::string> parts;
  parts.reserve(path.interfaces.size());
  for (const PathInterface& i : path.interfaces) parts.push_back(i.name + "=" + i.type);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

NetworkWatcher::NetworkWatcher(std::unique_ptr<PathMonitor> monitor, Rebind rebind,
                               std::shared_ptr<halvern::qvtime::Clock> clock, halvern::logger::Logf logf)
    : monitor_(std::move(monitor)),
      rebind_(std::move(rebind)),
      clock_(std::move(clock)),
      logf_(std::move(logf)),
      queue_("network-watcher", clock_) {}

// The monitor is cancelled on the queue, as every other step, when the queue
// finishes this stop on its way out.
NetworkWatcher::~NetworkWatcher() { Stop(); }

void NetworkWatcher::Start() {
  queue_.Async([this] {
    if (started_) return;
    started_ = true;
    monitor_->Start([this](const NetworkPath& path) { queue_.Async([this, path] { Handle(path); }); });
    logf_("network watcher started");
  });
}

void NetworkWatcher::Stop() {
  queue_.Async([this] {
    if (!started_) return;
    monitor_->Cancel();
    started_ = false;
    logf_("network watcher stopped");
  });
}

void NetworkWatcher::Handle(const NetworkPath& path) {
  if (!started_) return;  // queued before a stop
  deferred_.reset();  // this path is newer than any waiting one
  if (!path.satisfied) {
    last_signature_.reset();
    return;
  }
  const std::string signature = PathSignature(path);
  if (signature == last_signature_) return;
  const halvern::Time now = clock_->Now();
  if (last_rebind_ && now.Sub(*last_rebind_) < kMinInterval) {
    deferred_ = path;
    if (!recheck_scheduled_) {
      recheck_scheduled_ = true;
      queue_.AsyncAfter(kMinInterval - now.Sub(*last_rebind_), [this] { Recheck(); });
    }
    return;
  }
  const bool recovered = !last_signature_;
  last_rebind_ = now;
  last_signature_ = signature;
  logf_("network path changed (%s%s); rebinding magicsock", signature, recovered ? " [recovered]" : "");
  logf_("rebind result: %s", rebind_());
}

void NetworkWatcher::Recheck() {
  recheck_scheduled_ = false;
  if (!deferred_) return;
  NetworkPath path = std::move(*deferred_);
  Handle(path);
}

}  // namespace velmora::core

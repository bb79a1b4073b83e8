#include "app/state/ping_state_store.h"

#include "app/util/logger.h"

namespace velmora::state {

using util::Pending;

std::optional<PingResult> PingStateStore::resultFor(const std::string& peerId) const {
  const auto it = results_.find(peerId);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

Pending<std::optional<PingResult>> PingStateStore::ping(const std::string& peerId, const std::string& address) {
  using Answer = std::optional<PingResult>;
  if (peerId.empty() || address.empty()) return Pending<Answer>::Ready(Answer());
  if (isInflight(peerId)) return Pending<Answer>::Ready(resultFor(peerId));
  inFlight_.insert(peerId);
  NotifyListeners();
  Pending<PingResult> running = [&] {
    try {
      return ping_(address, kPingTimeout);
    } catch (...) {
      return Pending<PingResult>::Ready(util::pending_internal::FromCurrentException());
    }
  }();
  return running.Then(&alive_, [this, peerId, address](const halvern::Result<PingResult>& outcome) {
    PingResult result;
    if (outcome.ok()) {
      result = *outcome;
    } else {
      util::Log().Warning("ping_state_store: ping(" + address + ") threw \u2014 " + outcome.error().Message());
      result.error = outcome.error().Message();
    }
    results_.insert_or_assign(peerId, result);
    inFlight_.erase(peerId);
    NotifyListeners();
    return Answer(result);
  });
}

void PingStateStore::clearAll() {
  if (results_.empty() && inFlight_.empty()) return;
  results_.clear();
  inFlight_.clear();
  NotifyListeners();
}

}  // namespace velmora::state

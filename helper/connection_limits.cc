#include "helper/connection_limits.h"

namespace velmora::helper {

std::optional<uint64_t> ConnectionLimits::Admit(uid_t uid, std::string* report) {
  halvern::MutexLock l(mu_);
  report->clear();
  int& mine = per_user_[uid];
  if (total_ < policy_.total && mine < policy_.per_user) {
    ++total_;
    ++mine;
    return ++numbered_;
  }
  if (mine == 0) per_user_.erase(uid);
  Refusals& r = refusals_[uid];
  ++r.since_report;
  const halvern::Time now = clock_->Now();
  if (r.reported && now.Sub(*r.reported) < std::chrono::minutes(1)) return std::nullopt;
  *report = "refused uid=" + std::to_string(uid) + ": too many connections (" + std::to_string(r.since_report) +
            (r.since_report == 1 ? " refusal" : " refusals") + " since the last report)";
  r = {0, now};
  return std::nullopt;
}

int ConnectionLimits::Release(uid_t uid) {
  halvern::MutexLock l(mu_);
  --total_;
  auto it = per_user_.find(uid);
  if (it == per_user_.end()) return 0;
  const int left = --it->second;
  if (left <= 0) per_user_.erase(it);
  return left;
}

int ConnectionLimits::Connections(uid_t uid) const {
  halvern::MutexLock l(mu_);
  auto it = per_user_.find(uid);
  return it == per_user_.end() ? 0 : it->second;
}

}  // namespace velmora::helper

// File: helper/connection_limits.h
//
// `ConnectionLimits`: how many connections the helper serves, in all and
// for one user, so that no member of the client group can keep the others
// out by holding connections open; with the idle limit, which only a
// connection with no request in flight can reach. Refusals are counted and
// reported at most once a minute for each user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace velmora::helper {

struct ConnectionPolicy {
  int total = 16;
  int per_user = 4;
  // How long a connection may wait for its next request; the app's own
  // connection sends one well within it.
  halvern::Duration idle = std::chrono::seconds(60);
};

class ConnectionLimits {
 public:
  ConnectionLimits(ConnectionPolicy policy, std::shared_ptr<halvern::qvtime::Clock> clock)
      : policy_(policy), clock_(std::move(clock)) {}

  const ConnectionPolicy& policy() const { return policy_; }

  // The number of a new connection of uid's, or none when it is refused;
  // *report is then the line to log, or empty within a minute of the last.
  std::optional<uint64_t> Admit(uid_t uid, std::string* report) HV_EXCLUDES(mu_);
  // A connection of uid's ended; how many it still has.
  int Release(uid_t uid) HV_EXCLUDES(mu_);
  int Connections(uid_t uid) const HV_EXCLUDES(mu_);

 private:
  struct Refusals {
    int64_t since_report = 0;
    std::optional<halvern::Time> reported;
  };

  const ConnectionPolicy policy_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  mutable halvern::Mutex mu_;
  int total_ HV_GUARDED_BY(mu_) = 0;
  uint64_t numbered_ HV_GUARDED_BY(mu_) = 0;
  std::map<uid_t, int> per_user_ HV_GUARDED_BY(mu_);
  std::map<uid_t, Refusals> refusals_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::helper

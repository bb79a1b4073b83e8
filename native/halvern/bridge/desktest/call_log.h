// File: halvern/bridge/desktest/call_log.h
//
// `CallLog`: what a fake host object was asked, as "Op args" lines, and the
// failure scripted for each of its operations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace halvern::desktest {

class CallLog {
 public:
  // From now on `op` fails with `err`; none lets it succeed again.
  void Fail(const std::string& op, Error err) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (err) {
      failures_[op] = std::move(err);
    } else {
      failures_.erase(op);
    }
  }
  std::vector<std::string> Calls() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return calls_;
  }
  bool Called(const std::string& line) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (const std::string& c : calls_) {
      if (c == line) return true;
    }
    return false;
  }
  // Notes one call; the failure scripted for `op`, if any.
  Error Record(const std::string& op, const std::string& args = "") HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    calls_.push_back(args.empty() ? op : op + " " + args);
    auto it = failures_.find(op);
    return it == failures_.end() ? Error() : it->second;
  }

 private:
  Mutex mu_;
  std::vector<std::string> calls_ HV_GUARDED_BY(mu_);
  std::map<std::string, Error> failures_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::desktest

// File: helper/request_gate.h
//
// `RequestGate`: the requests being answered. The shutdown closes it and
// waits, so that every request taken gets its reply out before the process
// ends, and no request is taken after.
#pragma once

#include "base/mutex.h"

namespace velmora::helper {

class RequestGate {
 public:
  // Whether the request may be taken: false once closed.
  bool Enter() HV_EXCLUDES(mu_) {
    halvern::MutexLock l(mu_);
    if (closed_) return false;
    ++in_flight_;
    return true;
  }
  // Its reply was sent (or could not be).
  void Leave() HV_EXCLUDES(mu_) {
    halvern::MutexLock l(mu_);
    if (--in_flight_ == 0) drained_.SignalAll();
  }
  // Takes no new request and waits until those in flight have left.
  void CloseAndDrain() HV_EXCLUDES(mu_) {
    halvern::MutexLock l(mu_);
    closed_ = true;
    drained_.Wait(mu_, [this]() HV_REQUIRES(mu_) { return in_flight_ == 0; });
  }

 private:
  halvern::Mutex mu_;
  halvern::CondVar drained_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  int in_flight_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace velmora::helper

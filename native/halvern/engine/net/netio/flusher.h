// File: net/netio/flusher.h
//
// `Flusher` sends what a producer has ready (a protocol session's queued
// frames, say) to a `Conn`, in the order the producer hands it out, from
// whichever task asks first. Any task may call Flush: when another task is
// already flushing, the call asks it to take once more and returns at once,
// so only one task at a time writes and nothing is sent out of order, and a
// task that produced output never waits behind another's write.
//
// `take` is called without any lock of the Flusher held, one call at a time;
// it returns the next bytes to send, empty when it has none.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "net/netio/conn.h"

namespace halvern::netio {

class Flusher {
 public:
  Flusher(std::shared_ptr<Conn> conn, std::function<std::string()> take)
      : conn_(std::move(conn)), take_(std::move(take)) {}

  // Writes until `take` has nothing more. Returns the first write error
  // seen by any flush of this Flusher (and keeps returning it); the
  // producer's output is then no longer taken.
  Error Flush() HV_EXCLUDES(mu_);
  // Flush, then waits until no task is flushing: what was taken is written
  // (or has failed) once it returns, so closing the connection after it
  // cuts no output short. A write to a peer that stops reading ends only
  // with the connection's write deadline.
  Error Drain() HV_EXCLUDES(mu_);

 private:
  const std::shared_ptr<Conn> conn_;
  const std::function<std::string()> take_;
  Mutex mu_;
  CondVar idle_;  // a flush ended
  bool flushing_ HV_GUARDED_BY(mu_) = false;
  bool again_ HV_GUARDED_BY(mu_) = false;  // output appeared during a flush
  Error err_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::netio

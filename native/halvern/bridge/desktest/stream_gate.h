// File: halvern/bridge/desktest/stream_gate.h
//
// `StreamGate`: the reading end of one direction of a pumped stream. The
// writer's bytes go into the socket at once; the pump releases them to the
// reader when they are due, and the reader takes no more than was released,
// so delay, rate and cuts hold back the reader while the socket buffers give
// the writer its usual back-pressure. The writer's end (close or half-close)
// travels through the pump as well, after its last bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace halvern::desktest {

class StreamGate {
 public:
  // From the pump's task.
  void Release(size_t n) HV_EXCLUDES(mu_);
  void Finish() HV_EXCLUDES(mu_);

  // Waits until bytes may be read, the writer's end arrived or the reader
  // closed, up to the read deadline (the zero Time: none). Returns how many
  // bytes may be read, or 0 once only the end is left (the socket then gives
  // EOF); netio::ErrClosed() or netio::ErrTimeout().
  Result<size_t> Await() HV_EXCLUDES(mu_);
  void Consumed(size_t n) HV_EXCLUDES(mu_);
  void SetDeadline(Time t) HV_EXCLUDES(mu_);
  void Close() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  uint64_t released_ HV_GUARDED_BY(mu_) = 0;
  uint64_t consumed_ HV_GUARDED_BY(mu_) = 0;
  bool finished_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Time deadline_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::desktest

// File: app/util/with_timeout.h
//
// `WithTimeout`: a Pending that answers the operation's own result when it
// arrives within `limit`, else ErrTimedOut(). The operation is not cancelled;
// a result that arrives after the time limit is dropped. The clock must
// outlive the operation.
#pragma once

#include <chrono>

#include "app/util/pending.h"
#include "app/util/ui_clock.h"

namespace velmora::util {

const halvern::Error& ErrTimedOut();

template <typename T>
Pending<T> WithTimeout(UiClock& clock, const Pending<T>& operation, std::chrono::milliseconds limit) {
  Completer<T> complete;
  const UiClock::TimerId timer = clock.After(limit, [complete] { complete(ErrTimedOut()); });
  operation.Then([&clock, timer, complete](const halvern::Result<T>& outcome) {
    clock.Cancel(timer);
    complete(outcome);
  });
  return complete.pending();
}

}  // namespace velmora::util

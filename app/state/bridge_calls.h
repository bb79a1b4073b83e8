// File: app/state/bridge_calls.h
//
// The bridge client's completions as Pendings, so that the controller
// chains engine calls like its other asynchronous steps:
//
//   Ask<TunnelStatus>([&](auto done) { bridge.status(nullptr, done); }).Then(guard, ...);
#pragma once

#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/util/pending.h"

namespace velmora::state {

// The Pending of a step with nothing (more) to do.
inline util::Pending<util::Unit> NothingToDo() { return util::Pending<util::Unit>::Ready(util::Unit()); }

// op(done) makes one call that answers a Result<T>.
template <typename T, typename Op>
util::Pending<T> Ask(Op&& op) {
  util::Completer<T> complete;
  std::forward<Op>(op)(bridge::Done<T>([complete](halvern::Result<T> r) { complete(std::move(r)); }));
  return complete.pending();
}

// op(done) makes one call that answers success (a null Error) or a failure.
template <typename Op>
util::Pending<util::Unit> AskDone(Op&& op) {
  util::Completer<util::Unit> complete;
  std::forward<Op>(op)(bridge::DoneError([complete](halvern::Error e) {
    complete(e ? halvern::Result<util::Unit>(std::move(e)) : halvern::Result<util::Unit>(util::Unit()));
  }));
  return complete.pending();
}

}  // namespace velmora::state

// File: runtime/context.h
//
// Cancellation contexts, as in Go. A `Context` carries a done signal, an
// optional deadline, the error it ended with, and key/value pairs. Contexts
// are immutable handles; copies are cheap and may be used from any task.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5 * kSecond);
//   if (Select(Recv(result), Recv(ctx.Done())) == 1) return ctx.Err();
//
// Ending a context ends every context derived from it. A `CancelFunc` may be
// called any number of times from any task; call it when the work is done to
// release the context's resources (its deadline timer, its registration with
// its parent).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "runtime/chan.h"
#include "runtime/timer_source.h"

namespace halvern {

// "context canceled"
const Error& ErrContextCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

namespace ctx_internal {
struct Node;
}  // namespace ctx_internal

class Context {
 public:
  // The background context: never ends, no values.
  Context() = default;

  // The done signal; absent for a context that can never end.
  DoneChan Done() const;
  // nil while running; the cause once ended.
  Error Err() const;
  // The cause given to a cancel-with-cause, else Err().
  Error Cause() const;
  std::optional<Time> Deadline() const;
  // The value under `key`, searching parents; nullptr when none.
  const std::any* Value(const void* key) const;

  bool IsDone() const { return static_cast<bool>(Err()); }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<ctx_internal::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<ctx_internal::Node> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Deadlines follow the system clock, or `clock` where given (a qvtime clock;
// tests pass a fake one). `clock` is used only during the call.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, TimerSource& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, TimerSource& clock);
Context WithValue(const Context& parent, const void* key, std::any value);
// A context with the parent's values that never ends.
Context WithoutCancel(const Context& parent);

// Runs f on a task of its own once ctx ends (at once if it has ended), or,
// when no task can start, on the timer pool (runtime/callback_pool.h). The
// returned function unregisters f; it returns true when that stopped f from
// being run.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f);

}  // namespace halvern

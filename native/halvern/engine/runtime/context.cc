/*
 * Builds contexts as a chain of nodes, each holding its parent strongly, while a parent lists its
 * cancellable descendants weakly, so there is no ownership cycle. Lookups walk up the chain: Done,
 * Err and Cause use the nearest cancellable node, and Value passes through all of them. Cancel,
 * cancel functions and deadline timers all end a node through Node::Cancel, which records the
 * error under the node's mutex and then, with the mutex released, starts the registered functions
 * and cancels the children. The first error recorded stays.
 */
#include "runtime/context.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"
#include "runtime/callback_pool.h"
#include "runtime/task.h"
#include "runtime/timer_source.h"

namespace halvern {

const Error& ErrContextCanceled() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

namespace {

// A function given to AfterFunc; with no thread to be had it runs on the
// timer pool's worker instead, which stays once started, since callers
// release what they hold in it (a connection to close, a wait to end).
void StartAfterFunc(std::function<void()> f) {
  // Shared, because the function is still needed for the pool if starting a task fails after the
  // first lambda was handed over.
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  if (!TryGoDetached("ctx-afterfunc", [fn] { (*fn)(); })) return;
  TimerCallbackPool().Submit([fn] { (*fn)(); });
}

}  // namespace

namespace ctx_internal {

// One context. Cancellable nodes own a done signal and know their children;
// value nodes only point at their parent.
struct Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  bool cancellable = false;
  // Value node.
  const void* key = nullptr;
  std::any value;
  bool detached = false;  // WithoutCancel: ends the search for a done signal

  // Cancellable node.
  DoneChan done;
  std::optional<Time> deadline;
  Mutex mu;
  Error err HV_GUARDED_BY(mu);
  Error cause HV_GUARDED_BY(mu);
  std::vector<std::weak_ptr<Node>> children HV_GUARDED_BY(mu);
  std::weak_ptr<Node> registered_with;  // the ancestor that lists us
  std::function<bool()> stop_timer HV_GUARDED_BY(mu);
  std::vector<std::pair<uint64_t, std::function<void()>>> after HV_GUARDED_BY(mu);
  uint64_t next_after HV_GUARDED_BY(mu) = 0;

  void Cancel(const Error& e, const Error& c, bool remove_from_parent) {
    std::vector<std::weak_ptr<Node>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> funcs;
    std::function<bool()> stop;
    {
      MutexLock lk(mu);
      // The first end wins: a cancel after a deadline, or a repeated cancel, changes nothing and
      // runs nothing twice.
      if (err) return;
      err = e;
      cause = c ? c : e;
      // Closed under the mutex and after err is set, so a task woken by the done signal that then
      // calls Err() finds the error.
      done.Close();
      // Emptying the lists here gives this call sole charge of them. They are worked through after
      // unlocking, because child cancels and RemoveChild take other nodes' mutexes, and holding
      // this one meanwhile would nest locks down and up the tree.
      kids.swap(children);
      stop.swap(stop_timer);
      funcs.swap(after);
    }
    if (stop) stop();
    for (auto& [id, f] : funcs) StartAfterFunc(std::move(f));
    for (auto& w : kids) {
      // Passes false because this node has already dropped its list, so the child has nothing to
      // be removed from.
      if (auto k = w.lock()) k->Cancel(e, c, false);
    }
    if (remove_from_parent) {
      if (auto p = registered_with.lock()) p->RemoveChild(this);
    }
  }

  void RemoveChild(const Node* child) {
    MutexLock lk(mu);
    std::erase_if(children, [&](const std::weak_ptr<Node>& w) {
      auto s = w.lock();
      // Entries whose node is gone are swept out as well, so contexts dropped without a cancel do
      // not pile up past the next removal.
      return !s || s.get() == child;
    });
  }
};

namespace {

// The nearest ancestor (or self) that owns a done signal, stopping at a
// WithoutCancel boundary.
Node* CancellableOf(Node* n) {
  for (; n != nullptr; n = n->parent.get()) {
    // Tested before cancellable, so a search that starts at or reaches a WithoutCancel node finds
    // nothing, whatever lies above it.
    if (n->detached) return nullptr;
    if (n->cancellable) return n;
  }
  return nullptr;
}

}  // namespace
}  // namespace ctx_internal

using ctx_internal::Node;

struct ContextAccess {
  static const std::shared_ptr<Node>& node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<Node> n) { return Context(std::move(n)); }
};

DoneChan Context::Done() const {
  Node* c = ctx_internal::CancellableOf(node_.get());
  return c ? c->done : DoneChan();
}

Error Context::Err() const {
  Node* c = ctx_internal::CancellableOf(node_.get());
  if (!c) return Error();
  MutexLock lk(c->mu);
  return c->err;
}

Error Context::Cause() const {
  Node* c = ctx_internal::CancellableOf(node_.get());
  if (!c) return Error();
  MutexLock lk(c->mu);
  return c->cause;
}

std::optional<Time> Context::Deadline() const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->detached) return std::nullopt;
    // The nearest deadline is also the earliest in reach, because WithDeadline adds none when an
    // ancestor's comes sooner.
    if (n->cancellable && n->deadline) return n->deadline;
  }
  return std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Keys match by address, and the nearest node wins. The null test keeps a lookup of nullptr
    // from matching cancellable nodes, whose key is unset. Detached nodes do not stop this walk.
    if (n->key == key && n->key != nullptr) return &n->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<Node> NewCancellable(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = ContextAccess::node(parent);
  n->cancellable = true;
  n->done = DoneChan(0);
  Node* anc = ctx_internal::CancellableOf(n->parent.get());
  if (anc != nullptr) {
    Error perr, pcause;
    {
      // Reading err and joining the list under one lock leaves no gap: either the ancestor has
      // ended and its error is copied, or its later Cancel finds n in the list.
      MutexLock lk(anc->mu);
      perr = anc->err;
      pcause = anc->cause;
      if (!perr) anc->children.push_back(n);
    }
    if (perr) {
      // Done after the ancestor's mutex is released; n was never listed, so there is nothing to
      // remove.
      n->Cancel(perr, pcause, false);
    } else {
      // Written without a lock: until n is returned only the ancestor can cancel it, and it does
      // so without reading this field.
      n->registered_with = anc->weak_from_this();
    }
  }
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancellable(parent);
  std::weak_ptr<Node> w = n;
  // The cancel function holds the node weakly, so keeping it does not keep the context alive, and
  // calling it after the context is gone does nothing.
  return {ContextAccess::Make(n), [w] {
            if (auto s = w.lock()) s->Cancel(ErrContextCanceled(), Error(), true);
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = NewCancellable(parent);
  std::weak_ptr<Node> w = n;
  return {ContextAccess::Make(n), [w](Error cause) {
            // An empty cause falls back to the cancel error inside Cancel.
            if (auto s = w.lock()) s->Cancel(ErrContextCanceled(), cause, true);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return WithDeadline(parent, deadline, *SystemTimerSource());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, TimerSource& clock) {
  // A parent that ends sooner makes a timer pointless: with a parent due in 1 hour and a request
  // for 2, the child is a plain cancellable context and reports the parent's deadline.
  if (auto cur = parent.Deadline(); cur && cur->Before(deadline)) return WithCancel(parent);
  auto n = NewCancellable(parent);
  n->deadline = deadline;
  std::weak_ptr<Node> w = n;
  const Duration left = deadline.Sub(clock.Now());
  if (left <= Duration::zero()) {
    // If the parent had already ended, n carries the parent's error by now and this call leaves it
    // in place.
    n->Cancel(ErrDeadlineExceeded(), Error(), true);
  } else {
    std::function<bool()> stop = clock.Schedule(left, [w] {
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded(), Error(), true);
    });
    {
      MutexLock lk(n->mu);
      // The timer may fire, or the parent may end, before the stop function is stored. Then err is
      // set, stop stays in the local variable and is called below; otherwise the swap leaves the
      // local empty.
      if (!n->err) n->stop_timer.swap(stop);
    }
    if (stop) stop();  // the parent ended it meanwhile
  }
  return {ContextAccess::Make(n), [w] {
            if (auto s = w.lock()) s->Cancel(ErrContextCanceled(), Error(), true);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, *SystemTimerSource());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, TimerSource& clock) {
  return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Node>();
  n->parent = ContextAccess::node(parent);
  n->key = key;
  n->value = std::move(value);
  return ContextAccess::Make(std::move(n));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  Node* c = ctx_internal::CancellableOf(ContextAccess::node(ctx).get());
  if (c == nullptr) return [] { return false; };  // never ends
  uint64_t id = 0;
  {
    MutexLock lk(c->mu);
    if (!c->err) {
      // Ids start at 1, so an id still 0 after the lock means the context had already ended and f
      // was not moved from.
      id = ++c->next_after;
      c->after.emplace_back(id, std::move(f));
    }
  }
  if (id == 0) {
    StartAfterFunc(std::move(f));
    return [] { return false; };
  }
  std::weak_ptr<Node> w = c->weak_from_this();
  return [w, id] {
    auto n = w.lock();
    if (!n) return false;
    MutexLock lk(n->mu);
    const size_t before = n->after.size();
    // Cancel takes the whole list when the context ends, so finding the id here proves that f has
    // not been started and now will not be.
    std::erase_if(n->after, [&](const auto& p) { return p.first == id; });
    return n->after.size() != before;
  };
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = ContextAccess::node(parent);
  n->detached = true;
  return ContextAccess::Make(std::move(n));
}

}  // namespace halvern

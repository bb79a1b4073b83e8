// File: util/singleflight/singleflight.h
//
// `Group<K, V>` merges concurrent calls that ask for the same key: the first
// caller runs the function, callers arriving while it runs wait and share its
// result, and the next caller after it finished starts a fresh run (results
// are not cached). A group is used through one of `Do` or `DoChanContext`.
//
//   Group<std::string, Addrs> lookups;
//   auto r = lookups.Do(host, [&]() -> halvern::Result<Addrs> { return Lookup(host); });
//   if (r.Err) ...
//
// Exceptions: an exception escaping the function of a `Do` run is rethrown in
// every `Do` caller of that run. For `DoChanContext` it reaches every waiter
// as a `PanicError` in `Result::Err`; it never ends the process.
//
// The group's state is shared with the tasks `DoChanContext` starts, so the
// group may be destroyed while such a run is still in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::singleflight {

// What a run delivers. `Shared` tells whether more than one caller took part.
template <typename V>
struct Result {
  V Val{};
  Error Err;
  bool Shared = false;
};

// The error of a run whose function threw: the exception's text, a blank
// line, and the stack of the task that caught it.
class PanicError final : public ErrorImpl {
 public:
  PanicError(std::string value, std::string stack, std::exception_ptr exception)
      : value_(std::move(value)), stack_(std::move(stack)), exception_(std::move(exception)) {}
  std::string Message() const override { return value_ + "\n\n" + stack_; }

  const std::string& value() const { return value_; }
  const std::string& stack() const { return stack_; }
  std::exception_ptr exception() const { return exception_; }

 private:
  std::string value_;
  std::string stack_;
  std::exception_ptr exception_;
};

// Wraps the exception being handled (call inside a catch block).
Error MakePanicError(std::exception_ptr exception);

// The error of a run whose function ended its thread without returning
// (pthread_exit or cancellation inside the function).
const Error& ErrGoexit();

template <typename K, typename V, typename Hash = std::hash<K>>
class Group {
 public:
  Group() : s_(std::make_shared<State>()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn (returning halvern::Result<V>) in this task, or joins the run in
  // progress for key and waits for it. Shared is true for a joining caller,
  // and for the first caller when anybody joined.
  template <typename F>
  Result<V> Do(const K& key, F&& fn) {
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      MutexLock lk(s_->mu);
      auto it = s_->m.find(key);
      if (it != s_->m.end()) {
        c = it->second;
        c->dups++;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        s_->m.emplace(key, c);
      }
    }
    if (joined) {
      c->done.Recv();
      if (c->panic) std::rethrow_exception(c->panic);
      return Result<V>{c->val, c->err, true};
    }
    const bool shared = DoCall(s_, c, key, std::forward<F>(fn));
    if (c->panic) std::rethrow_exception(c->panic);
    return Result<V>{c->val, c->err, shared};
  }

  // Starts or joins the run for key and returns at once; the returned queue
  // delivers exactly one Result. A new run calls fn(run_ctx) on a task of its
  // own with a context of its own, not with ctx. A caller whose ctx ends gets
  // ctx's error: at once while other callers still wait, or, when it was the
  // last one waiting, after the run (whose context is then cancelled) has
  // returned. A caller whose ctx has ended by the time the result is ready
  // gets ctx's error too.
  template <typename F>
  Chan<Result<V>> DoChanContext(const Context& ctx, const K& key, F fn) {
    Chan<Result<V>> inner(1);
    std::shared_ptr<Call> c;
    Context run_ctx;
    bool start = false;
    {
      MutexLock lk(s_->mu);
      auto it = s_->m.find(key);
      if (it != s_->m.end()) {
        c = it->second;
        c->dups++;
        c->ctx_waiters.fetch_add(1);
        c->chans.push_back(inner);
      } else {
        auto [cctx, cancel] = WithCancel(Background());
        run_ctx = cctx;
        c = std::make_shared<Call>();
        c->cancel = std::move(cancel);
        c->chans.push_back(inner);
        c->ctx_waiters.store(1);
        s_->m.emplace(key, c);
        start = true;
      }
    }
    if (start) {
      GoDetached("singleflight", [s = s_, c, key, run_ctx, fn = std::move(fn)]() mutable {
        DoCall(s, c, key, [&] { return fn(run_ctx); });
        c->cancel();
      });
    }
    Chan<Result<V>> outer(1);
    GoDetached("singleflight-wait", [c, inner, outer, ctx] {
      Result<V> r;
      Select(Recv(inner, &r), Recv(ctx.Done()));
      if (c->ctx_waiters.fetch_sub(1) == 1) {
        // The last waiter gives up the run, and answers only once it ended.
        c->cancel();
        c->done.Recv();
      }
      if (Error err = ctx.Err()) r = Result<V>{V{}, err, false};
      outer.Send(std::move(r));
    });
    return outer;
  }

  // The number of callers that joined the run in flight for key (0 when
  // none runs), so tests can tell when a caller has joined.
  int64_t DupsForTest(const K& key) {
    MutexLock lk(s_->mu);
    auto it = s_->m.find(key);
    return it == s_->m.end() ? 0 : it->second->dups;
  }

 private:
  struct Call {
    DoneChan done{0};  // closed when the run has finished
    V val{};
    Error err;
    std::exception_ptr panic;
    int64_t dups = 0;                     // guarded by the group's mu
    std::vector<Chan<Result<V>>> chans;   // guarded by the group's mu
    CancelFunc cancel;
    std::atomic<int64_t> ctx_waiters{0};
  };
  struct State {
    Mutex mu;
    std::unordered_map<K, std::shared_ptr<Call>, Hash> m HV_GUARDED_BY(mu);
  };

  // Performs the run and delivers its outcome; returns whether anybody
  // joined. The exception of a throwing fn is kept in c->panic (and as a
  // PanicError in c->err) for the callers to rethrow or receive.
  template <typename F>
  static bool DoCall(const std::shared_ptr<State>& s, const std::shared_ptr<Call>& c, const K& key,
                     F&& fn) {
    try {
      halvern::Result<V> r = fn();
      if (r.ok()) {
        c->val = std::move(r).value();
      } else {
        c->err = r.error();
      }
    } catch (abi::__forced_unwind&) {
      // The thread is being ended from inside fn: release the waiters, then
      // let the unwinding go on.
      c->err = ErrGoexit();
      Finish(*s, *c, key);
      throw;
    } catch (...) {
      c->panic = std::current_exception();
      c->err = MakePanicError(c->panic);
    }
    return Finish(*s, *c, key);
  }

  static bool Finish(State& s, Call& c, const K& key) {
    MutexLock lk(s.mu);
    c.done.Close();
    auto it = s.m.find(key);
    if (it != s.m.end() && it->second.get() == &c) s.m.erase(it);
    const bool shared = c.dups > 0;
    for (auto& ch : c.chans) ch.TrySend(Result<V>{c.val, c.err, shared});
    return shared;
  }

  std::shared_ptr<State> s_;
};

}  // namespace halvern::singleflight

// File: app/util/pending.h
//
// `Pending<T>`: a result that arrives later, the UI's stand-in for awaiting.
// It completes once, with a `Result<T>`; later completions are ignored.
// Continuations run on the GUI thread from the event loop, never inside the
// call that completes or attaches, so a continuation cannot re-enter the code
// that triggered it.
//
//   Completer<int> complete;
//   complete.pending().Then(this, [this](Result<int> r) { label_->setNum(r.value_or(0)); });
//   complete(42);  // from any thread
//
// `Then(guard, fn)` drops `fn` when `guard` has been destroyed by the time
// the result arrives (the widget that asked is no longer shown); the Pending
// that Then answers completes with ErrGuardGone() instead. A continuation
// that throws completes its Pending with an Error holding the exception's
// text: nothing reaches the event loop.
//
// `Pending<T>::Of(ctx, op)` wraps an operation of the form
// `void op(QObject* context, std::function<void(Result<T>)> completion)`. Such
// an operation never completes once its context is gone, so the Pending then
// completes with ErrContextGone().
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace velmora::util {

// The value of an operation that answers only success or failure.
using Unit = std::monostate;

const halvern::Error& ErrGuardGone();
const halvern::Error& ErrContextGone();

namespace pending_internal {

// Runs fn on the GUI thread from its event loop.
void PostToGui(std::function<void()> fn);

template <typename T>
struct State {
  std::optional<halvern::Result<T>> outcome;  // GUI thread only
  std::vector<std::function<void(const halvern::Result<T>&)>> continuations;
};

// The Error that stands for the exception being handled: its text.
halvern::Error FromCurrentException();

}  // namespace pending_internal

template <typename T>
class Pending;

namespace pending_internal {

// The value type of a Pending made from what a continuation answers.
template <typename R>
struct Unwrap {
  using Type = R;
};
template <>
struct Unwrap<halvern::Error> {
  using Type = Unit;
};
template <typename U>
struct Unwrap<halvern::Result<U>> {
  using Type = U;
};
template <typename U>
struct Unwrap<Pending<U>> {
  using Type = U;
};

}  // namespace pending_internal

// Completes its Pending; copyable, callable from any thread, effective once.
template <typename T>
class Completer {
 public:
  // A completer with a fresh Pending.
  Completer() : state_(std::make_shared<pending_internal::State<T>>()) {}

  Pending<T> pending() const { return Pending<T>(state_); }

  void operator()(halvern::Result<T> outcome) const {
    pending_internal::PostToGui([state = state_, outcome = std::move(outcome)]() mutable {
      if (state->outcome) return;
      state->outcome = std::move(outcome);
      auto continuations = std::move(state->continuations);
      state->continuations.clear();
      for (auto& fn : continuations) fn(*state->outcome);
    });
  }

 private:
  std::shared_ptr<pending_internal::State<T>> state_;
};

template <typename T>
class Pending {
 public:
  using Outcome = halvern::Result<T>;

  // A Pending that completes with `outcome` on the next turn of the event loop.
  static Pending Ready(Outcome outcome) {
    Completer<T> complete;
    complete(std::move(outcome));
    return complete.pending();
  }

  template <typename Op>
  static Pending Of(QObject* context, Op&& op) {
    Completer<T> complete;
    const Pending pending = complete.pending();
    if (context == nullptr) {
      complete(ErrContextGone());
      return pending;
    }
    // The watch on the context ends with the operation, so that a context that
    // lives long does not collect one per call.
    auto watch = std::make_shared<QMetaObject::Connection>(
        QObject::connect(context, &QObject::destroyed, [complete] { complete(ErrContextGone()); }));
    std::forward<Op>(op)(context, std::function<void(Outcome)>([complete, watch](Outcome r) {
                           QObject::disconnect(*watch);
                           complete(std::move(r));
                         }));
    return pending;
  }

  // Whether the outcome has arrived (GUI thread).
  bool done() const { return state_->outcome.has_value(); }
  // The outcome once it has arrived, else nullptr (GUI thread).
  const Outcome* outcome() const { return state_->outcome ? &*state_->outcome : nullptr; }

  // Calls fn with the outcome, unless guard is gone by then. fn answers
  // nothing, a value, a Result or a Pending; Then answers a Pending of it.
  template <typename F>
  auto Then(QObject* guard, F&& fn) const {
    return Chain(std::optional<QPointer<QObject>>(QPointer<QObject>(guard)), std::forward<F>(fn));
  }
  // As Then(guard, fn), for code that owns no widget (a store, a controller
  // that lives as long as the window).
  template <typename F>
  auto Then(F&& fn) const {
    return Chain(std::nullopt, std::forward<F>(fn));
  }

 private:
  template <typename U>
  friend class Pending;
  friend class Completer<T>;

  explicit Pending(std::shared_ptr<pending_internal::State<T>> state) : state_(std::move(state)) {}

  // Calls fn(outcome) now if it has arrived (from the event loop), else when it does.
  void Listen(std::function<void(const Outcome&)> fn) const {
    if (state_->outcome) {
      pending_internal::PostToGui([state = state_, fn = std::move(fn)] { fn(*state->outcome); });
    } else {
      state_->continuations.push_back(std::move(fn));
    }
  }

  template <typename F>
  auto Chain(std::optional<QPointer<QObject>> guard, F&& fn) const {
    using R = std::invoke_result_t<F&, Outcome>;
    using U = typename pending_internal::Unwrap<std::conditional_t<std::is_void_v<R>, Unit, R>>::Type;
    Completer<U> complete;
    Listen([guard = std::move(guard), fn = std::forward<F>(fn), complete](const Outcome& outcome) mutable {
      if (guard && guard->isNull()) {
        complete(ErrGuardGone());
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          fn(outcome);
          complete(Unit());
        } else if constexpr (std::is_same_v<R, halvern::Error>) {
          const halvern::Error err = fn(outcome);
          complete(err ? halvern::Result<Unit>(err) : halvern::Result<Unit>(Unit()));
        } else if constexpr (std::is_same_v<R, Pending<U>>) {
          fn(outcome).Listen([complete](const halvern::Result<U>& r) { complete(r); });
        } else {
          complete(fn(outcome));
        }
      } catch (...) {
        const halvern::Error thrown = pending_internal::FromCurrentException();
        complete(halvern::Error::Wrap("continuation threw: " + thrown.Message(), thrown));
      }
    });
    return complete.pending();
  }

  std::shared_ptr<pending_internal::State<T>> state_;
};

}  // namespace velmora::util

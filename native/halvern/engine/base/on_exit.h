// File: base/on_exit.h
//
// `OnExit`: runs a function when the scope ends, for the clean-up steps
// every return of a function must take.
#pragma once

#include <utility>

namespace halvern {

template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace halvern

// File: util/eventbus/hook.h
//
// `Hook<T>`: a registration list of functions run, in registration order,
// for each record handed to `Run`. The list's lock stays held while the
// functions run, so `Add` and removers wait for a `Run` in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace halvern::eventbus {

// Process-wide registration numbers, from 1; never shared by two
// registrations on any hook.
uint64_t NextHookID();

template <typename T>
class Hook {
 public:
  using Fn = std::function<void(const T&)>;

  // Registers fn; the returned action removes it (idempotent).
  std::function<void()> Add(Fn fn) HV_EXCLUDES(mu_) {
    const uint64_t id = NextHookID();
    {
      MutexLock lk(mu_);
      fns_.push_back({id, std::move(fn)});
    }
    return [this, id] {
      MutexLock lk(mu_);
      std::erase_if(fns_, [id](const Entry& e) { return e.id == id; });
    };
  }

  bool Active() HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return !fns_.empty();
  }

  void Run(const T& v) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (const Entry& e : fns_) e.fn(v);
  }

 private:
  struct Entry {
    uint64_t id;
    Fn fn;
  };
  Mutex mu_;
  std::vector<Entry> fns_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::eventbus

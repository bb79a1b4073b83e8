// File: util/clientmetric/aggregate.h
//
// `AggregateCounter`: the sum of a changing set of plain atomic counters,
// published as a client metric through NewCounterFunc with `Value` as its
// value function. The members belong to their creators, who update them with
// atomic adds and must keep them alive while they are registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "base/mutex.h"

namespace halvern::clientmetric {

class AggregateCounter {
 public:
  // The sum of the members' current values (0 for none).
  int64_t Value() const HV_EXCLUDES(mu_);
  // Adds c, first resetting it to 0; a member already in the set is left alone.
  void Register(std::atomic<int64_t>* c) HV_EXCLUDES(mu_);
  // Empties the set; former members keep their values.
  void UnregisterAll() HV_EXCLUDES(mu_);

 private:
  mutable RWMutex mu_;
  std::set<std::atomic<int64_t>*> counters_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::clientmetric

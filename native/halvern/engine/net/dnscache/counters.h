// File: net/dnscache/counters.h
//
// The DNS cache's client metrics, published once per process on first use.
#pragma once

#include <memory>

#include "metrics/vars.h"

namespace halvern::dnscache {

struct Counters {
  // The fallback lookup answered with addresses.
  std::shared_ptr<metrics::IntVar> fallback_ok;
  // A dial retried through the fallback lookup connected.
  std::shared_ptr<metrics::IntVar> fallback_dial_ok;
  // Published for the metric set's shape; nothing counts them.
  std::shared_ptr<metrics::IntVar> disk_fallback_hit;
  std::shared_ptr<metrics::IntVar> disk_fallback_miss;
};

const Counters& GetCounters();

}  // namespace halvern::dnscache

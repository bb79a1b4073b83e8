// File: net/dnscache/counters.h
//
// The DNS cache's client metrics, published once per process on first use.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace halvern::dnscache {

struct Counters {
  // The fallback lookup answered with addresses.
  clientmetric::Metric* fallback_ok;
  // A dial retried through the fallback lookup connected.
  clientmetric::Metric* fallback_dial_ok;
  // Published for the metric set's shape; nothing counts them.
  clientmetric::Metric* disk_fallback_hit;
  clientmetric::Metric* disk_fallback_miss;
};

const Counters& GetCounters();

}  // namespace halvern::dnscache

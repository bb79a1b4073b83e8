// File: wgengine/filter/log_buckets.h
//
// The budgets for the filter's drop and accept log lines, shared by every
// filter in the process: ten drop lines at once and then one per 5 s, three
// accept lines at once and then one per 10 s. QV_DEBUG_FILTER_RATE_LIMIT_LOGS
// set to "all" raises both to 1000 lines a second (burst 10).
#pragma once

#include <memory>
#include <string_view>

#include "qvtime/clock.h"
#include "qvtime/rate/rate.h"

namespace halvern::filter {

struct LogBuckets {
  // knob: the value of QV_DEBUG_FILTER_RATE_LIMIT_LOGS.
  LogBuckets(std::string_view knob, std::shared_ptr<qvtime::Clock> clock);

  rate::Limiter drop;
  rate::Limiter accept;
};

// The process's buckets, built from the knob (read once) on first use.
LogBuckets& CurrentLogBuckets();

// Makes filters use b (nullptr: the process's own) and returns what they
// used before. Only while no filter is logging; for tests.
LogBuckets* SetLogBucketsForTest(LogBuckets* b);

}  // namespace halvern::filter

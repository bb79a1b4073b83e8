/*
 * Builds both limiters from the knob and hands out one process-wide instance, unless a test has
 * installed its own.
 */
#include "wgengine/filter/log_buckets.h"

#include <atomic>
#include <utility>

#include "envknob/envknob.h"

namespace halvern::filter {
namespace {

bool LogAll(std::string_view knob) { return knob == "all"; }

std::atomic<LogBuckets*> test_buckets{nullptr};

}  // namespace

LogBuckets::LogBuckets(std::string_view knob, std::shared_ptr<qvtime::Clock> clock)
    : drop(LogAll(knob) ? 1000 : 0.2, 10, clock), accept(LogAll(knob) ? 1000 : 0.1, LogAll(knob) ? 10 : 3, clock) {}

LogBuckets& CurrentLogBuckets() {
  if (LogBuckets* b = test_buckets.load(std::memory_order_acquire)) return *b;
  // Allocated on the first call that finds no test buckets and never deleted, so the reference
  // stays valid through static destruction.
  static LogBuckets* const kProcess =
      new LogBuckets(envknob::RegisterString("QV_DEBUG_FILTER_RATE_LIMIT_LOGS")(), nullptr);
  return *kProcess;
}

LogBuckets* SetLogBucketsForTest(LogBuckets* b) { return test_buckets.exchange(b, std::memory_order_acq_rel); }

}  // namespace halvern::filter

#include "util/clientmetric/aggregate.h"

namespace halvern::clientmetric {

int64_t AggregateCounter::Value() const {
  ReaderLock lk(mu_);
  uint64_t sum = 0;  // unsigned: wraps like the members instead of overflowing
  for (const std::atomic<int64_t>* c : counters_) sum += static_cast<uint64_t>(c->load(std::memory_order_relaxed));
  return static_cast<int64_t>(sum);
}

void AggregateCounter::Register(std::atomic<int64_t>* c) {
  WriterLock lk(mu_);
  if (counters_.contains(c)) return;
  c->store(0, std::memory_order_relaxed);
  counters_.insert(c);
}

void AggregateCounter::UnregisterAll() {
  WriterLock lk(mu_);
  counters_.clear();
}

}  // namespace halvern::clientmetric

/*
 * Counting, sharding and lock checks: a group closes its channel at zero, and a counter sums
 * shards that threads pick by a cached hash.
 */
#include "syncs/syncs.h"

#include <functional>
#include <thread>

#include "base/check.h"

namespace halvern::syncs {

void WaitGroupChan::Add(int64_t delta) {
  // fetch_add returns the old count, so delta is added again to get this call's own result: 1 +
  // (-1) = 0 closes.
  if (n_.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) done_.Close();
}

void WaitGroupChan::Wait() const { done_.Recv(); }

std::shared_ptr<WaitGroupChan> NewWaitGroupChan() { return std::make_shared<WaitGroupChan>(); }

size_t CurrentThreadShardHint() {
  // Hashed once per thread, keeping it on one shard.
  thread_local const size_t hint = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return hint;
}

ShardedInt::ShardedInt() : sv_(std::make_shared<ShardValue<intShard>>(std::thread::hardware_concurrency())) {}

int64_t ShardedInt::Value() const {
  uint64_t sum = 0;  // unsigned: wrapping is defined
  sv_->All([&](intShard& s) {
    sum += static_cast<uint64_t>(s.v.load(std::memory_order_relaxed));
    return true;
  });
  return static_cast<int64_t>(sum);
}

void AssertLocked(const Mutex& m) {
  if (!m.IsLocked()) Fatal("mutex is not locked");
}

}  // namespace halvern::syncs

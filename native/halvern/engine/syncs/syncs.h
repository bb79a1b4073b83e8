// File: syncs/syncs.h
//
// Small concurrency building blocks shared by the engine:
//   - `WaitGroupChan`: a counter whose reaching zero raises a done signal, so
//     it can be waited on together with other events in a `Select`;
//   - `Semaphore`: a counting semaphore that never waits;
//   - `ShardedInt`: a counter spread over cache-line shards;
//   - `ClosedChan()`: the process-wide done signal that is already raised;
//   - `AssertLocked`: aborts unless a mutex is held.
// Nothing here starts a task or logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "runtime/chan.h"
#include "syncs/atomic_value.h"  // IWYU pragma: export
#include "syncs/map.h"           // IWYU pragma: export

namespace halvern::syncs {

// A counting group whose completion is a done signal. Always made by
// `NewWaitGroupChan` and shared by reference. Reaching zero a second time is
// outside the contract.
class WaitGroupChan {
 public:
  WaitGroupChan() : done_(0) {}
  WaitGroupChan(const WaitGroupChan&) = delete;
  WaitGroupChan& operator=(const WaitGroupChan&) = delete;

  // Adds delta; the add that brings the count to exactly zero raises the
  // signal (so Add(0) on a new group raises it at once).
  void Add(int64_t delta);
  void Decr() { Add(-1); }
  // The done signal, for use in a Select.
  halvern::DoneChan DoneChan() const { return done_; }
  // Blocks until the done signal is raised.
  void Wait() const;

 private:
  std::atomic<int64_t> n_{0};
  halvern::DoneChan done_;
};

std::shared_ptr<WaitGroupChan> NewWaitGroupChan();

// A semaphore of n tokens whose acquire never waits.
class Semaphore {
 public:
  explicit Semaphore(size_t n) : tokens_(n) {}

  // Takes a token; false when all are taken.
  bool TryAcquire() { return tokens_.TrySend(Unit{}); }
  // Gives back a token taken by a successful TryAcquire.
  void Release() { tokens_.TryRecv(nullptr); }

 private:
  Chan<Unit> tokens_;
};

inline Semaphore NewSemaphore(size_t n) { return Semaphore(n); }

// One counter shard, alone on its cache line.
struct alignas(64) intShard {
  std::atomic<int64_t> v{0};
};
static_assert(sizeof(intShard) == 64);

// A fixed set of shards, one per CPU; a writer uses the shard its thread maps
// to.
template <typename S>
class ShardValue {
 public:
  explicit ShardValue(size_t n) : shards_(n == 0 ? 1 : n) {}

  S& ForCurrentThread();

  // Calls f(shard) for each shard in order until f returns false.
  template <typename F>
  void All(F&& f) {
    for (S& s : shards_) {
      if (!f(s)) return;
    }
  }

 private:
  std::vector<S> shards_;
};

size_t CurrentThreadShardHint();

template <typename S>
S& ShardValue<S>::ForCurrentThread() {
  return shards_[CurrentThreadShardHint() % shards_.size()];
}

class ShardedInt {
 public:
  ShardedInt();

  void Add(int64_t delta) { sv_->ForCurrentThread().v.fetch_add(delta, std::memory_order_relaxed); }
  // The sum of all shards, read one after the other without a lock: a
  // snapshot that may miss additions made while it runs. Wraps on overflow.
  int64_t Value() const;

 private:
  std::shared_ptr<ShardValue<intShard>> sv_;
};

inline ShardedInt NewShardedInt() { return ShardedInt(); }

// The process-wide done signal that is already raised, for code that must
// return a done signal but has nothing to wait for.
inline halvern::DoneChan ClosedChan() { return halvern::ClosedChan(); }

// Returns when some task holds m; otherwise aborts with "mutex is not locked".
// It cannot tell which task holds it.
void AssertLocked(const Mutex& m);

}  // namespace halvern::syncs

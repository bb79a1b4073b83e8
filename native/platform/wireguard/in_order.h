// File: platform/wireguard/in_order.h
//
// Lets batches, numbered as they were read and finished by several tasks in
// any order, go out in their numbered order without any task waiting for
// another: the task that finishes the batch whose turn has come sends it and
// every later batch already finished; a batch finished early is left here for
// that task to send. A worker never sleeps on the order, and a batch never
// waits for a sleeping worker to be woken to send it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/mutex.h"

namespace halvern::wireguard {

// At most `kDepth` batches may be numbered and not yet sent at any time (the
// pipeline owns that many), so batch `seq` has slot seq % kDepth to itself.
template <typename Batch, size_t kDepth>
class InOrder {
 public:
  // Takes finished batch `seq`; runs send(batch) for every batch whose turn
  // has come, in order, unless another task already does. send runs without
  // the lock held and may hand the batch back to the reader.
  template <typename Send>
  void Finish(uint64_t seq, Batch* b, Send&& send) HV_EXCLUDES(mu_) {
    mu_.lock();
    ready_[seq % kDepth] = b;
    if (sending_) {
      mu_.unlock();
      return;
    }
    sending_ = true;
    while (Batch* next = std::exchange(ready_[next_ % kDepth], nullptr)) {
      mu_.unlock();
      send(next);
      mu_.lock();
      next_++;
    }
    sending_ = false;
    mu_.unlock();
  }

 private:
  Mutex mu_;
  std::array<Batch*, kDepth> ready_ HV_GUARDED_BY(mu_){};
  uint64_t next_ HV_GUARDED_BY(mu_) = 0;
  bool sending_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::wireguard

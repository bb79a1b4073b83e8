// File: util/zstdframe/pool.h
//
// Pools of idle library coders, one per settings record. Coders are costly
// to make, so every coder is reused; a pool keeps what it is given back and
// makes no coder itself (an empty pool returns null).
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <zstd.h>

#include "base/mutex.h"

namespace halvern::zstdframe {

template <typename Ctx, size_t (*Free)(Ctx*)>
struct CtxDeleter {
  void operator()(Ctx* c) const { Free(c); }
};

template <typename Ctx, size_t (*Free)(Ctx*)>
class CoderPool {
 public:
  using Ptr = std::unique_ptr<Ctx, CtxDeleter<Ctx, Free>>;

  // An idle coder, or null when there is none.
  Ptr Take() HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (idle_.empty()) return nullptr;
    Ptr c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  void Put(Ptr c) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    idle_.push_back(std::move(c));
  }

 private:
  Mutex mu_;
  std::vector<Ptr> idle_ HV_GUARDED_BY(mu_);
};

// Settings record -> pool, filled on first use. Pools are never removed, so
// a pool reference stays valid for the life of the map.
template <typename Key, typename Pool>
class PoolMap {
 public:
  Pool& Get(const Key& k) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    std::unique_ptr<Pool>& p = pools_[k];
    if (!p) p = std::make_unique<Pool>();
    return *p;
  }

 private:
  Mutex mu_;
  std::map<Key, std::unique_ptr<Pool>> pools_ HV_GUARDED_BY(mu_);
};

using EncoderPool = CoderPool<ZSTD_CCtx, ZSTD_freeCCtx>;
using DecoderPool = CoderPool<ZSTD_DCtx, ZSTD_freeDCtx>;

}  // namespace halvern::zstdframe

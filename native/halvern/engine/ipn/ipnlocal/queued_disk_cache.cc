/*
 * Queued operations are wrapped in closures that own their arguments and pass through enqueue to
 * the worker, which checks the context and then takes mu_ around the cache. Load and ClearProfiles
 * drain that queue first, then use the same cache on the calling thread under the same mutex.
 */
#include "ipn/ipnlocal/queued_disk_cache.h"

#include <utility>

namespace halvern::ipnlocal {

// logf is copied into logf_ before it is moved into cache_; this relies on logf_ being declared
// first.
QueuedDiskCache::QueuedDiskCache(logger::Logf logf, OpenStoreFunc open_store)
    : logf_(logf), cache_(std::move(logf), std::move(open_store)) {}

void QueuedDiskCache::enqueue(const Context& ctx, std::function<void(DiskCache&)> op) {
  queue_.Add([this, ctx, op = std::move(op)] {
    // Tested when the operation's turn comes, not when it is queued, so a later cancel still
    // counts.
    if (ctx.Err()) return;
    // One worker alone would need no lock, but Load and ClearProfiles reach cache_ from other
    // threads.
    MutexLock l(mu_);
    op(cache_);
  });
}

void QueuedDiskCache::WriteWithPeers(const Context& ctx, const CacheProfile& p,
                                     std::shared_ptr<const netmap::NetworkMap> nm) {
  enqueue(ctx, [this, ctx, p, nm = std::move(nm)](DiskCache& c) {
    if (Error err = c.WriteWithPeers(ctx, p, nm.get())) logf_("write netmap to cache: %v", err);
  });
}

void QueuedDiskCache::WriteWithoutPeers(const Context& ctx, const CacheProfile& p,
                                        std::shared_ptr<const netmap::NetworkMap> nm) {
  enqueue(ctx, [this, ctx, p, nm = std::move(nm)](DiskCache& c) {
    if (Error err = c.WriteWithoutPeers(ctx, p, nm.get())) logf_("update netmap cache: %v", err);
  });
}

void QueuedDiskCache::WritePeerDelta(const Context& ctx, const CacheProfile& p,
                                     std::vector<corvcfg::NodeView> upserted,
                                     std::vector<corvcfg::StableNodeID> removed) {
  enqueue(ctx, [this, ctx, p, upserted = std::move(upserted), removed = std::move(removed)](DiskCache& c) {
    if (Error err = c.WritePeerDelta(ctx, p, upserted, removed)) {
      logf_("update netmap cache for peer deltas: %v", err);
    }
  });
}

void QueuedDiskCache::Discard(const Context& ctx) {
  enqueue(ctx, [ctx](DiskCache& c) { c.Discard(ctx); });
}

std::optional<netmap::NetworkMap> QueuedDiskCache::Load(const Context& ctx, const CacheProfile& p) {
  // Has to come before the lock: a queued operation needs mu_ to run, so waiting with it held
  // would never end.
  Flush();
  MutexLock l(mu_);
  return cache_.Load(ctx, p);
}

Error QueuedDiskCache::ClearProfiles(const Context& ctx, const std::string& var_root,
                                     const std::vector<std::string>& profile_ids) {
  Flush();
  MutexLock l(mu_);
  return cache_.ClearProfiles(ctx, var_root, profile_ids);
}

void QueuedDiskCache::Flush() { (void)queue_.Wait(Background()); }

}  // namespace halvern::ipnlocal

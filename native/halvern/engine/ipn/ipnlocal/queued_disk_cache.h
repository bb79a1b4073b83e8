// File: ipn/ipnlocal/queued_disk_cache.h
//
// The backend's disk cache with its writes off the backend's lock: a write
// takes what it needs with it (the map, the profile's directory and home
// relay) and runs on one worker in the order written, so a later map is
// never overwritten by an earlier one, and the fsyncs never hold up a caller.
// Loading and clearing profiles wait for the writes queued before them and
// then run on the caller.
//
// A write, peer delta or discard still queued when the context it was given
// has ended is dropped, as its store would have been cancelled: the backend
// passes its lifetime context, so shutdown drops what is queued. The one
// running completes (each entry is replaced atomically), and the destructor
// waits for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ipn/ipnlocal/disk_cache.h"
#include "util/execqueue/execqueue.h"

namespace halvern::ipnlocal {

class QueuedDiskCache {
 public:
  explicit QueuedDiskCache(logger::Logf logf, OpenStoreFunc open_store = nullptr);

  // The operations of DiskCache; a failure of the queued ones is logged.
  void WriteWithPeers(const Context& ctx, const CacheProfile& p, std::shared_ptr<const netmap::NetworkMap> nm);
  void WriteWithoutPeers(const Context& ctx, const CacheProfile& p, std::shared_ptr<const netmap::NetworkMap> nm);
  void WritePeerDelta(const Context& ctx, const CacheProfile& p, std::vector<corvcfg::NodeView> upserted,
                      std::vector<corvcfg::StableNodeID> removed);
  void Discard(const Context& ctx);
  std::optional<netmap::NetworkMap> Load(const Context& ctx, const CacheProfile& p) HV_EXCLUDES(mu_);
  Error ClearProfiles(const Context& ctx, const std::string& var_root, const std::vector<std::string>& profile_ids)
      HV_EXCLUDES(mu_);

  // Waits until what was queued before has run or been dropped.
  void Flush();

 private:
  void enqueue(const Context& ctx, std::function<void(DiskCache&)> op);

  logger::Logf logf_;
  Mutex mu_;
  DiskCache cache_ HV_GUARDED_BY(mu_);
  // Last, so that it is shut down and its worker joined before the cache goes.
  execqueue::ExecQueue queue_;
};

}  // namespace halvern::ipnlocal

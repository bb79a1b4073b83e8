// File: ipn/ipnlocal/disk_cache.h
//
// The backend's network-map disk cache for the current profile: written
// after each new map, patched per peer after each incremental update, loaded
// at start. The backend passes in where the profile's data lives; calls are
// serialised by the caller (QueuedDiskCache).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvcfg/zuzu.h"
#include "ipn/ipnlocal/netmapcache/cache.h"
#include "ipn/ipnlocal/netmapcache/file_store.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::ipnlocal {

// What the backend knows of the current profile when it calls.
struct CacheProfile {
  std::string var_root;    // the engine's variable root; empty: none
  std::string profile_id;  // empty for a profile not yet saved
  corvcfg::ZUZURegionID home_zuzu;
};

// The store of a cache directory; the default is a FileStore on it.
using OpenStoreFunc = std::function<std::shared_ptr<netmapcache::Storage>(const std::string& dir)>;

class DiskCache {
 public:
  explicit DiskCache(logger::Logf logf, OpenStoreFunc open_store = nullptr);

  // The whole map, its self node carrying the current home relay.
  Error WriteWithPeers(const Context& ctx, const CacheProfile& p, const netmap::NetworkMap* nm);
  // Only the parts other than peers and users.
  Error WriteWithoutPeers(const Context& ctx, const CacheProfile& p, const netmap::NetworkMap* nm);
  Error WritePeerDelta(const Context& ctx, const CacheProfile& p, const std::vector<corvcfg::NodeView>& upserted,
                       const std::vector<corvcfg::StableNodeID>& removed);
  // The cached map; nullopt (logged) when there is none or it is unusable.
  std::optional<netmap::NetworkMap> Load(const Context& ctx, const CacheProfile& p);
  // Removes every entry of the held cache and drops it.
  void Discard(const Context& ctx);
  // Clears the caches of the given profiles and drops the held cache.
  Error ClearProfiles(const Context& ctx, const std::string& var_root, const std::vector<std::string>& profile_ids);

 private:
  // The cache of p's directory, created (0700) and replaced as needed.
  Result<netmapcache::Cache*> Ensure(const CacheProfile& p);

  logger::Logf logf_;
  OpenStoreFunc open_store_;
  std::string dir_;
  std::shared_ptr<netmapcache::Storage> store_;
  std::unique_ptr<netmapcache::Cache> cache_;
};

// var_root/profile-data/<id>/netmap-cache.
Result<std::string> CacheDir(const std::string& var_root, const std::string& profile_id);
// Removes every entry of store, joining the failures.
Error ClearStore(const Context& ctx, netmapcache::Storage& store);

}  // namespace halvern::ipnlocal

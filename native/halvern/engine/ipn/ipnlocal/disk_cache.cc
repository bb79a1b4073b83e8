/*
 * Keeps one network-map cache open at a time, that of the profile named in the latest call, and
 * moves to another directory when the profile changes. Writes and loads first go through Ensure,
 * which derives the directory, creates it and opens the store if needed. Full and self-only writes
 * store a copy of the map with the current home relay patched in. Discard and ClearProfiles empty
 * stores and drop the held cache, so the next use opens it afresh. There is no locking here, so
 * calls must not overlap.
 */
#include "ipn/ipnlocal/disk_cache.h"

#include <filesystem>

#include "base/sprintf.h"
#include "paths/statedir.h"

namespace halvern::ipnlocal {
namespace {

// A shallow copy whose self node carries the node's current home relay.
netmap::NetworkMap WithHomeZUZU(const netmap::NetworkMap& nm, corvcfg::ZUZURegionID home) {
  netmap::NetworkMap out = nm;
  if (nm.SelfNode.Valid()) {
    // The node is copied before the change because the map's self node is a read-only view; the
    // caller's map keeps its old relay. A map without a valid self node is copied as it is.
    corvcfg::Node self = *nm.SelfNode;
    self.HomeZUZU = home;
    out.SelfNode = corvcfg::NodeView(std::move(self));
  }
  return out;
}

}  // namespace

DiskCache::DiskCache(logger::Logf logf, OpenStoreFunc open_store)
    : logf_(std::move(logf)), open_store_(std::move(open_store)) {
  if (!open_store_) {
    open_store_ = [](const std::string& dir) { return std::make_shared<netmapcache::FileStore>(dir); };
  }
}

Result<std::string> CacheDir(const std::string& var_root, const std::string& profile_id) {
  // Checked first, so with both values empty the error is "profile not found".
  if (profile_id.empty()) return Error::New("profile not found");
  if (var_root.empty()) return Error::New("profile local data storage unavailable");
  return (std::filesystem::path(var_root) / "profile-data" / profile_id / "netmap-cache").string();
}

Error ClearStore(const Context& ctx, netmapcache::Storage& store) {
  std::vector<Error> errs;
  std::vector<std::string> keys;
  // Keys are gathered first and removed afterwards, so the store is not changed while it is being
  // listed. A listing error stops the listing, but the keys seen up to then are still removed.
  store.List(ctx, "", [&](const std::string& key, const Error& err) {
    if (err) {
      errs.push_back(Errorf("list cache contest: %w", err));
      return false;
    }
    keys.push_back(key);
    return true;
  });
  for (const std::string& key : keys) {
    if (Error err = store.Remove(ctx, key)) errs.push_back(Errorf("discard cache key %q: %w", key, err));
  }
  return Error::Join(std::move(errs));
}

Result<netmapcache::Cache*> DiskCache::Ensure(const CacheProfile& p) {
  Result<std::string> dir = CacheDir(p.var_root, p.profile_id);
  if (!dir.ok()) return dir.error();
  // Done on every call, even with the cache already open, so a directory deleted in the meantime
  // is created again.
  if (Error err = paths::MkStateDir(*dir)) return Errorf("create profile directory: %w", err);
  if (!cache_ || *dir != dir_) {
    dir_ = *dir;
    store_ = open_store_(dir_);
    cache_ = std::make_unique<netmapcache::Cache>(store_);
  }
  // The cache stays owned by this object: the pointer is good only until Ensure switches directory
  // or the cache is dropped.
  return cache_.get();
}

Error DiskCache::WriteWithPeers(const Context& ctx, const CacheProfile& p, const netmap::NetworkMap* nm) {
  // A map that itself came from the cache is not written back; that and a null map count as
  // success.
  if (nm == nullptr || nm->Cached) return Error();
  Result<netmapcache::Cache*> c = Ensure(p);
  if (!c.ok()) return c.error();
  logf_("writing netmap to disk cache");
  const netmap::NetworkMap patched = WithHomeZUZU(*nm, p.home_zuzu);
  return (*c)->Store(ctx, &patched);
}

Error DiskCache::WriteWithoutPeers(const Context& ctx, const CacheProfile& p, const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return Error();
  Result<netmapcache::Cache*> c = Ensure(p);
  if (!c.ok()) return c.error();
  logf_("updating netmap in disk cache");
  const netmap::NetworkMap patched = WithHomeZUZU(*nm, p.home_zuzu);
  return (*c)->UpdateSelfOnly(ctx, &patched);
}

Error DiskCache::WritePeerDelta(const Context& ctx, const CacheProfile& p,
                                const std::vector<corvcfg::NodeView>& upserted,
                                const std::vector<corvcfg::StableNodeID>& removed) {
  // Returns before Ensure, so an empty delta creates no directory and opens no store.
  if (upserted.empty() && removed.empty()) return Error();
  Result<netmapcache::Cache*> c = Ensure(p);
  if (!c.ok()) return c.error();
  return (*c)->UpdatePeers(ctx, upserted, removed);
}

std::optional<netmap::NetworkMap> DiskCache::Load(const Context& ctx, const CacheProfile& p) {
  Result<netmapcache::Cache*> c = Ensure(p);
  if (!c.ok()) {
    logf_("profile data directory: %v", c.error());
    return std::nullopt;
  }
  Result<netmap::NetworkMap> nm = (*c)->Load(ctx);
  if (!nm.ok()) {
    logf_("load netmap from cache: %v", nm.error());
    return std::nullopt;
  }
  return std::move(*nm);
}

void DiskCache::Discard(const Context& ctx) {
  // Works only on a cache already opened; otherwise entries on disk stay as they are.
  if (!cache_) return;
  if (Error err = ClearStore(ctx, *store_)) logf_("clearing netmap cache: %v", err);
  // Dropped even when clearing failed; the failure is only logged.
  cache_.reset();
  store_.reset();
  dir_.clear();
}

Error DiskCache::ClearProfiles(const Context& ctx, const std::string& var_root,
                               const std::vector<std::string>& profile_ids) {
  std::vector<Error> errs;
  for (const std::string& id : profile_ids) {
    Result<std::string> dir = CacheDir(var_root, id);
    Error err = dir.error();
    // Opens a separate store for each profile, whether or not it is the held one. A failure is
    // recorded with its profile and the loop goes on.
    if (dir.ok()) err = ClearStore(ctx, *open_store_(*dir));
    if (err) errs.push_back(Errorf("clear netmap cache for profile %q: %w", id, err));
  }
  // The held cache may belong to one of the profiles just cleared, so it is dropped without
  // checking which.
  cache_.reset();
  store_.reset();
  dir_.clear();
  return Error::Join(std::move(errs));
}

}  // namespace halvern::ipnlocal

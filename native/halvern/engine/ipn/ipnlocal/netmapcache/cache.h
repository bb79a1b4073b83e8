// File: ipn/ipnlocal/netmapcache/cache.h
//
// The last network map of one profile, split into small JSON entries (self
// parts, one per peer, one per user) so that a start can use it before the
// coordination server answers, and an update rewrites only what changed.
// Not safe for concurrent use: its owner serialises calls.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipn/ipnlocal/netmapcache/store.h"
#include "types/netmap/netmap.h"

namespace halvern::netmapcache {

class Cache {
 public:
  explicit Cache(std::shared_ptr<Storage> store) : store_(std::move(store)) {}

  // Writes the whole map and removes every entry it no longer has. A map
  // loaded from the cache is not written back.
  Error Store(const Context& ctx, const netmap::NetworkMap* nm);
  // Writes the parts other than peers and users, which stay as they are.
  Error UpdateSelfOnly(const Context& ctx, const netmap::NetworkMap* nm);
  // Writes or removes single peers; needs a map stored or loaded before.
  Error UpdatePeers(const Context& ctx, const std::vector<corvcfg::NodeView>& upserted,
                    const std::vector<corvcfg::StableNodeID>& removed);
  // The cached map, marked Cached; ErrCacheNotAvailable without a self entry.
  Result<netmap::NetworkMap> Load(const Context& ctx);

 private:
  using Digest = std::array<unsigned char, 32>;

  Error WriteEntry(const Context& ctx, const std::string& key, Result<std::string> json);
  // A missing entry is no error and leaves *out as it was.
  template <typename T>
  Error ReadEntry(const Context& ctx, const std::string& key, std::string_view member, T* out);
  Error ReadMisc(const Context& ctx, netmap::NetworkMap* nm);
  Error WriteSelf(const Context& ctx, const netmap::NetworkMap& nm);
  Error RemoveUnwanted(const Context& ctx);
  // Calls read(key) for each key with prefix; the first failure ends it.
  Error ForEachKey(const Context& ctx, std::string_view prefix,
                   const std::function<Error(const std::string&)>& read);
  void Remember(const std::string& key, std::string_view bytes);

  std::shared_ptr<Storage> store_;
  // The keys of the current map.
  std::set<std::string> want_;
  // What each key last held on disk, so unchanged entries are not rewritten.
  std::map<std::string, Digest> last_;
};

}  // namespace halvern::netmapcache

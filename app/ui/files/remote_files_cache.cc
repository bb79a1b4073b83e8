/*
 * Keeps listings in a map whose values carry an iterator into a list of keys ordered by use, so
 * marking one as newest needs no search of that list. Both containers hold the same keys and must
 * change together. A store, a fresh hit and a removal alter the order; peeking does not. Drive
 * lists sit apart, with no age and no limit.
 */
#include "app/ui/files/remote_files_cache.h"

#include <utility>

namespace velmora::files {

// The NUL keeps pairs apart: peer "ab" with path "c" and peer "a" with path "bc" would otherwise
// share one key.
std::string RemoteFilesCache::Key(const std::string& peerId, const std::string& path) {
  return peerId + std::string(1, '\0') + path;
}

std::optional<CachedListing> RemoteFilesCache::getListing(const std::string& peerId, const std::string& path) {
  const auto it = listings_.find(Key(peerId, path));
  if (it == listings_.end() || now_() - it->second.first.fetchedAt > kFresh) return std::nullopt;
  order_.splice(order_.end(), order_, it->second.second);
  return it->second.first;
}

std::optional<CachedListing> RemoteFilesCache::peekListing(const std::string& peerId, const std::string& path) const {
  const auto it = listings_.find(Key(peerId, path));
  if (it == listings_.end()) return std::nullopt;
  return it->second.first;
}

void RemoteFilesCache::putListing(const std::string& peerId, const std::string& requested, CachedListing listing) {
  listing.fetchedAt = now_();
  // Needed first, since emplace would leave an existing entry in place.
  invalidateListing(peerId, requested);
  const std::string key = Key(peerId, requested);
  order_.push_back(key);
  listings_.emplace(key, std::make_pair(std::move(listing), std::prev(order_.end())));
  while (order_.size() > kMaxListings) {
    listings_.erase(order_.front());
    order_.pop_front();
  }
}

void RemoteFilesCache::invalidateListing(const std::string& peerId, const std::string& path) {
  const auto it = listings_.find(Key(peerId, path));
  if (it == listings_.end()) return;
  order_.erase(it->second.second);
  listings_.erase(it);
}

std::optional<std::vector<std::string>> RemoteFilesCache::getDrives(const std::string& peerId) const {
  const auto it = drives_.find(peerId);
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

void RemoteFilesCache::putDrives(const std::string& peerId, std::vector<std::string> drives) {
  drives_[peerId] = std::move(drives);
}

}  // namespace velmora::files

// File: app/ui/files/remote_files_cache.h
//
// `RemoteFilesCache`: the listings and drive lists one remote-files window
// has seen, dropped with the window. A listing is fresh for 10 s after it
// was stored (inclusive); a fresh hit becomes the newest, and beyond 100
// listings the least recently used go. Keys are the peer id and the path
// exactly as requested, so "~" and the folder it names are two entries.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/files_shell_records.h"

namespace velmora::files {

struct CachedListing {
  std::string path;    // as the peer reported it
  std::string parent;
  std::vector<bridge::SftpEntry> entries;  // as received, unsorted
  std::chrono::milliseconds fetchedAt{0};
  bool readOnly = false;  // the peer refuses changes in this folder
};

class RemoteFilesCache {
 public:
  static constexpr std::chrono::seconds kFresh{10};
  static constexpr size_t kMaxListings = 100;

  // `now` gives the window clock's time.
  explicit RemoteFilesCache(std::function<std::chrono::milliseconds()> now) : now_(std::move(now)) {}

  std::optional<CachedListing> getListing(const std::string& peerId, const std::string& path);
  std::optional<CachedListing> peekListing(const std::string& peerId, const std::string& path) const;
  void putListing(const std::string& peerId, const std::string& requested, CachedListing listing);
  void invalidateListing(const std::string& peerId, const std::string& path);
  std::optional<std::vector<std::string>> getDrives(const std::string& peerId) const;
  void putDrives(const std::string& peerId, std::vector<std::string> drives);
  size_t listings() const { return order_.size(); }

 private:
  static std::string Key(const std::string& peerId, const std::string& path);

  std::function<std::chrono::milliseconds()> now_;
  std::list<std::string> order_;  // oldest first
  std::map<std::string, std::pair<CachedListing, std::list<std::string>::iterator>> listings_;
  std::map<std::string, std::vector<std::string>> drives_;
};

}  // namespace velmora::files

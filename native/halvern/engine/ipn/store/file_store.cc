/*
 * Serves reads from a map in memory and rewrites the whole state file on each write that changes a
 * pair. NewFileStore prepares the directory, loads or creates the file and hands the decoded map
 * to the store, so later reads need no disk. WriteState changes the map first, then encodes it,
 * and undoes the change if the file cannot be replaced.
 */
#include "ipn/store/file_store.h"

#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "paths/statedir.h"

namespace halvern::ipn::store {

std::string FileStore::String() const { return Sprintf("FileStore(%q)", path_); }

Result<std::string> FileStore::ReadState(const StateKey& key) {
  ReaderLock l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ErrStateNotExist();
  return it->second;
}

Error FileStore::WriteState(const StateKey& key, std::optional<std::string_view> value) {
  WriterLock l(mu_);
  auto it = cache_.find(key);
  const bool had = it != cache_.end();
  // An empty write to an absent key stores nothing, so it changes nothing;
  // removing a present empty value does change the file.
  const bool unchanged = had ? (value && *value == it->second) : (!value || value->empty());
  if (unchanged) return Error();
  // Copied before the map changes, as the rollback needs the old bytes. Left unset for an absent
  // key, so that rollback erases the key instead of leaving an empty value.
  std::optional<std::string> old;
  if (had) old = it->second;
  if (value) {
    cache_[key].assign(*value);
  } else {
    cache_.erase(key);
  }
  Error err = atomicfile::WriteFile(path_, EncodeStateFile(cache_), 0600);
  if (err) {
    // Memory must keep matching the file.
    if (old) {
      cache_[key] = std::move(*old);
    } else {
      cache_.erase(key);
    }
  }
  return err;
}

void FileStore::All(const std::function<bool(const StateKey&, std::string_view)>& f) {
  WriterLock l(mu_);
  for (const auto& [k, v] : cache_) {
    if (!f(k, v)) return;
  }
}

Result<std::shared_ptr<FileStore>> NewFileStore(logger::Logf logf, const std::string& path) {
  if (Error err = paths::MkStateDir(std::filesystem::path(path).parent_path().string())) {
    return Errorf("creating state directory: %w", err);
  }
  Result<FileContents> file = ReadFileIfExists(path);
  if (!file.ok()) return file.error();
  if (file->exists && file->data.empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
  }
  // Covers a missing file too, since ReadFileIfExists gives empty data for both. Writing "{}" now
  // makes an unwritable path fail at opening, not at the first write.
  if (file->data.empty()) {
    HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, "{}", 0600));
    return std::make_shared<FileStore>(path, StateMap());
  }
  Result<StateMap> m = DecodeStateFile(file->data);
  if (!m.ok()) return m.error();
  return std::make_shared<FileStore>(path, std::move(*m));
}

}  // namespace halvern::ipn::store

// File: app/util/pref_store.h
//
// `PrefStore`: the typed key-value store of the user's preferences (bool,
// integer, double, text, list of texts), shared by all windows of the
// process. Reads come from memory and are synchronous; a change takes effect
// in memory at once and its Pending completes once it has been persisted.
//
// The file store keeps one JSON object in
// $XDG_CONFIG_HOME/velmora/preferences.json (directory 0700, file 0600). One
// writer thread replaces the file atomically, so a reader or a crash sees
// either the old or the new content, never a part; several changes made
// while a write runs go out together in the next one.
//
// A value read as another type than it was stored with reads as absent: a
// stored integer is not a double, and not a text.
//
// Every method may be called from any thread; Pendings complete on the GUI
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/util/pending.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace velmora::util {

using PrefValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

class PrefStore {
 public:
  virtual ~PrefStore() = default;

  // The user's store, opened on first use and kept for the process.
  static halvern::Result<std::shared_ptr<PrefStore>> Shared();
  // A store kept in the file at `path`, whose directory is created 0700 when
  // missing. A file that is not a JSON object is moved aside to
  // "<path>.bad" and the store starts empty; entries of other types than the
  // five are skipped.
  static halvern::Result<std::shared_ptr<PrefStore>> OpenFile(const std::string& path);

  std::optional<bool> GetBool(std::string_view key) const;
  std::optional<int64_t> GetInt(std::string_view key) const;
  std::optional<double> GetDouble(std::string_view key) const;
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<std::vector<std::string>> GetStringList(std::string_view key) const;
  bool Contains(std::string_view key) const;
  std::map<std::string, PrefValue, std::less<>> Snapshot() const;

  Pending<Unit> Set(std::string key, PrefValue value);
  Pending<Unit> Remove(std::string key);

 protected:
  explicit PrefStore(std::map<std::string, PrefValue, std::less<>> values) : values_(std::move(values)) {}

  // Persists the values as they are now (or later: every call's Pending
  // completes once a state that includes its change has been persisted).
  virtual Pending<Unit> Persist() = 0;

 private:
  template <typename T>
  std::optional<T> Get(std::string_view key) const;

  mutable halvern::Mutex mu_;
  std::map<std::string, PrefValue, std::less<>> values_ HV_GUARDED_BY(mu_);
};

// A store in memory, for tests: counts its writes and can be told to fail
// them (the change stays in memory, as when a file write fails).
class MemoryPrefStore final : public PrefStore {
 public:
  explicit MemoryPrefStore(std::map<std::string, PrefValue, std::less<>> values = {})
      : PrefStore(std::move(values)) {}

  void set_fail_writes(bool fail) { fail_writes_ = fail; }
  int writes() const { return writes_; }

 private:
  Pending<Unit> Persist() override;

  std::atomic<bool> fail_writes_ = false;
  std::atomic<int> writes_ = 0;
};

// The JSON text of a set of values, as the file store writes it.
std::string EncodePrefs(const std::map<std::string, PrefValue, std::less<>>& values);
// The values of such a text; fails when it is not a JSON object.
halvern::Result<std::map<std::string, PrefValue, std::less<>>> DecodePrefs(std::string_view text);

}  // namespace velmora::util

// File: ipn/store/file_store.h
//
// The whole state store in one file, held in memory and rewritten atomically
// (mode 0600) on every change. The cache always matches the file: a failed
// rewrite puts the old value back and returns the error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "ipn/state_store.h"
#include "ipn/store/state_file.h"
#include "types/logger/logger.h"

namespace halvern::ipn::store {

// A store whose every pair can be walked, so it can be copied to another.
class ExportableStore : public StateStore {
 public:
  // Calls f for each pair in no particular order until f answers false. The
  // store is locked throughout: f must not call back into it.
  virtual void All(const std::function<bool(const StateKey&, std::string_view)>& f) = 0;
};

class FileStore final : public ExportableStore {
 public:
  FileStore(std::string path, StateMap cache) : path_(std::move(path)), cache_(std::move(cache)) {}

  std::string String() const;
  Result<std::string> ReadState(const StateKey& key) override;
  Error WriteState(const StateKey& key, std::optional<std::string_view> value) override;
  void All(const std::function<bool(const StateKey&, std::string_view)>& f) override;

 private:
  const std::string path_;
  RWMutex mu_;
  StateMap cache_ HV_GUARDED_BY(mu_);
};

// Opens the state file at path, creating its directory (MkStateDir) and, when
// the file is missing or empty, a file holding "{}".
Result<std::shared_ptr<FileStore>> NewFileStore(logger::Logf logf, const std::string& path);

}  // namespace halvern::ipn::store

/*
 * Picks the store for a path: a registered prefix goes to its provider, anything else to a file
 * store after a format check.
 */
#include "ipn/store/store.h"

#include "base/sprintf.h"
#include "ipn/store/file_store.h"
#include "ipn/store/migrate.h"
#include "ipn/store/registry.h"

namespace halvern::ipn::store {

Result<std::shared_ptr<StateStore>> New(logger::Logf logf, const std::string& path) {
  if (auto kind = FindProvider(path)) {
    if (kind->first == "tpmseal:") {
      if (Error err = CheckStateFileFormat(path)) {
        return Errorf("failed to migrate existing state file to TPM-sealed format: %w", err);
      }
    }
    return kind->second(logf, path);
  }
  // Must come before NewFileStore: a sealed file is a JSON object too, and its members could be
  // taken for three ordinary keys.
  if (Error err = CheckStateFileFormat(path)) {
    return Errorf("failed to migrate existing TPM-sealed state file to plaintext format: %w", err);
  }
  Result<std::shared_ptr<FileStore>> fs = NewFileStore(logf, path);
  if (!fs.ok()) return fs.error();
  return std::shared_ptr<StateStore>(*fs);
}

}  // namespace halvern::ipn::store

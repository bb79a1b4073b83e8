/*
 * Judges a state file by its JSON member names alone: it gathers them while skipping the values,
 * then compares the form found with the one the path's prefix asks for. Nothing is converted or
 * written.
 */
#include "ipn/store/migrate.h"

#include <set>

#include "base/sprintf.h"
#include "ipn/store/state_file.h"
#include "types/wire/json.h"

namespace halvern::ipn::store {
namespace {

constexpr std::string_view kSealedPrefix = "tpmseal:";

// A sealed file holds exactly these members, and so no plain keys.
bool IsSealed(const std::set<std::string, std::less<>>& members) {
  // Equality, not inclusion: a file with these three and an "x" counts as plain.
  return members == std::set<std::string, std::less<>>{"data", "key", "nonce"};
}

}  // namespace

Error CheckStateFileFormat(const std::string& path) {
  std::string file = path;
  const bool want_sealed = path.size() >= kSealedPrefix.size() && path.starts_with(kSealedPrefix);
  if (want_sealed) file.erase(0, kSealedPrefix.size());

  Result<FileContents> contents = ReadFileIfExists(file);
  if (!contents.ok()) return contents.error();
  // Nothing is stored yet, so either format may start here.
  if (contents->data.empty()) return Error();

  std::set<std::string, std::less<>> members;
  wire::Reader r(contents->data);
  r.ReadObject([&](std::string_view key) {
    members.emplace(key);
    r.Skip();
  });
  if (Error err = r.Finish()) return Errorf("failed to unmarshal %q: %w", file, err);
  // Passes when both are true or both false.
  if (IsSealed(members) == want_sealed) return Error();
  return Error::New("this build does not support TPM integration");
}

}  // namespace halvern::ipn::store

// Raw peer grants (one per line) through ParsePermissions: nothing may
// crash and every level is read-only or read-write.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drive/drive.h"

// Splits the input on newlines and checks the parsed levels; input that parses then also serves
// whole as a share name and as a path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::vector<std::string> grants;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      grants.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last piece is added even without a newline, so empty input gives one empty grant.
  grants.push_back(std::move(cur));
  Result<drive::Permissions> p = drive::ParsePermissions(grants);
  if (!p.ok()) return 0;
  for (const auto& [name, level] : *p) {
    // Aborting is what makes the fuzzer report the input.
    if (level != drive::kPermissionReadOnly && level != drive::kPermissionReadWrite) std::abort();
  }
  (void)drive::NormalizeShareName(std::string(reinterpret_cast<const char*>(data), size));
  (void)drive::parseDriveFileExtensionForLog(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

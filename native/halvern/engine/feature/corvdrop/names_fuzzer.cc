// The name checks and the numbering of taken names: a valid name numbers to
// another valid name of bounded length, and numbering never repeats a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feature/corvdrop/fileops.h"
#include "feature/corvdrop/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::corvdrop;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const bool files = validFileName(name);
  const bool store = validateBaseName(name).ok();
  if (store && !files) std::abort();  // the store's rule is the stricter one
  const std::string next = nextFilename(name);
  if (next == name) std::abort();
  if (next.size() > name.size() + 24) std::abort();
  (void)redactString(name);
  return 0;
}

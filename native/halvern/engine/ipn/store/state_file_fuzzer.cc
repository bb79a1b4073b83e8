// Decodes arbitrary state files; whatever decodes must encode to a file that
// decodes to the same pairs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "ipn/store/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::ipn::store;
  halvern::Result<StateMap> m = DecodeStateFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  halvern::Result<StateMap> again = DecodeStateFile(EncodeStateFile(*m));
  HV_CHECK(again.ok() && *again == *m, "state file does not round-trip");
  return 0;
}

// Decodes arbitrary bytes as a trusted key; what decodes re-encodes stably
// and validates without crashing.
#include <cstddef>
#include <cstdint>

#include "qka/key.h"
#include "qka/qka_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::qka;
  const auto k = testutil::CheckStableEncoding<Key>({data, size});
  if (!k) return 0;
  (void)k->StaticValidate();
  (void)k->ID();
  return 0;
}

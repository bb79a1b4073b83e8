// Decodes arbitrary bytes as an update message: decoding never crashes, what
// decodes re-encodes stably, and validation, weighing and printing of any
// decoded update are safe.
#include <cstddef>
#include <cstdint>

#include "qka/aum.h"
#include "qka/qka_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::qka;
  const auto a = testutil::CheckStableEncoding<AUM>({data, size});
  if (!a) return 0;
  (void)a->StaticValidate();
  (void)a->Hash();
  (void)a->Parent();
  (void)halvern::Sprintf("%+v", *a);
  if (a->State) (void)a->Weight(*a->State);
  (void)State().applyVerifiedAUM(*a);
  return 0;
}

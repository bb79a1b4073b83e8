// Decodes arbitrary bytes as a lock state; what decodes re-encodes stably,
// and checkpoint validation and key lookups are safe on it.
#include <cstddef>
#include <cstdint>

#include "qka/aum.h"
#include "qka/qka_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::qka;
  const auto s = testutil::CheckStableEncoding<State>({data, size});
  if (!s) return 0;
  (void)s->staticValidateCheckpoint();
  for (const Key& k : s->Keys) (void)s->GetKey(k.Public);
  AUM noop;
  noop.MessageKind = AUMKind::kNoOp;
  (void)s->applyVerifiedAUM(noop);
  return 0;
}

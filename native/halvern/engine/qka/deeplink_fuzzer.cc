// Signing deeplinks come from outside (a pasted or scanned URL).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "qka/authority.h"
#include "qka/aum_test_util.h"
#include "qka/qka_test_util.h"

namespace {

const halvern::qka::Authority& FuzzAuthority() {
  using namespace halvern::qka;
  // Built on the first input and reused for later ones, with a fixed key seed. The Authority is
  // allocated and never freed, so no destructor runs for it at exit.
  static const Authority* a = [] {
    static auto store = ChonkMem();
    const auto k = testutil::SeededNLKey(7);
    auto r = Bootstrap(*store, testutil::CheckpointAUM(std::nullopt, testutil::CheckpointState({testutil::TrustedKey(k)}), {k}),
                       halvern::logger::Discard);
    HV_CHECK(r.ok(), "bootstrap failed");
    return new Authority(*r);
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const halvern::qka::DeeplinkValidationResult r = FuzzAuthority().ValidateDeeplink(url);
  // An empty Error is the sign of success, so exactly one of the two may hold.
  HV_CHECK(r.IsValid == r.Error.empty(), "validity and error disagree");
  // NodeKey stands for the copied fields: ValidateDeeplink fills them together, after its last
  // check.
  HV_CHECK(r.IsValid || r.NodeKey.empty(), "fields filled on failure");
  return 0;
}

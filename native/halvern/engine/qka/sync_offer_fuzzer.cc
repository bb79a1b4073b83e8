// Parses arbitrary texts as a remote sync offer; what parses prints back to
// the same offer, and working out what the remote side lacks from a small
// stored chain is safe on it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "qka/authority.h"
#include "qka/aum_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::qka;
  struct Local {
    std::shared_ptr<Mem> store = ChonkMem();
    Authority auth;
    Local() {
      const std::vector<AUM> chain = testutil::LinearChain(12, 5, testutil::SeededNLKey(1));
      auth = *Bootstrap(*store, chain[0], logger::Discard);
      HV_CHECK(!auth.Inform(*store, std::span<const AUM>(chain).subspan(1)), "inform failed");
    }
  };
  static Local* local = new Local();

  FuzzedDataProvider in(data, size);
  const std::string head = in.ConsumeRandomLengthString(64);
  std::vector<std::string> ancestors;
  while (in.remaining_bytes() > 0 && ancestors.size() < 64) ancestors.push_back(in.ConsumeRandomLengthString(64));
  auto offer = ToSyncOffer(head, ancestors);
  if (!offer.ok()) return 0;
  auto [h, a] = FromSyncOffer(*offer);
  auto again = ToSyncOffer(h, a);
  HV_CHECK(again.ok() && *again == *offer, "sync offer text form does not round-trip");
  (void)local->auth.MissingAUMs(*local->store, *offer);
  return 0;
}

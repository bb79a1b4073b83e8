// A sync/offer answer comes from the coordination server: the node decodes
// it within its limits, reads the server's offer and the updates it lacks,
// and applies those to its authority. Nothing in it may crash the node or
// change the authority unless every update verifies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "ipn/ipnlocal/network_lock_qka.h"
#include "qka/aum_test_util.h"
#include "qka/qka_test_util.h"

namespace {

struct OfferFuzzLock {
  std::shared_ptr<halvern::qka::Mem> store = halvern::qka::ChonkMem();
  halvern::qka::Authority auth;
  OfferFuzzLock() {
    using namespace halvern::qka;
    const auto k = testutil::SeededNLKey(9);
    auto a = Bootstrap(*store, testutil::CheckpointAUM(std::nullopt, testutil::CheckpointState({testutil::TrustedKey(k)}), {k}),
                       halvern::logger::Discard);
    HV_CHECK(a.ok(), "bootstrap failed");
    auth = *a;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static OfferFuzzLock* lock = new OfferFuzzLock();
  corvcfg::QKASyncOfferResponse r;
  if (wire::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), &r)) return 0;
  if (ipnlocal::CheckSyncOfferResponseSize(r)) return 0;
  const std::vector<std::string> anc = r.Ancestors ? *r.Ancestors : std::vector<std::string>{};
  Result<qka::SyncOffer> theirs = qka::ToSyncOffer(r.Head, anc);
  if (theirs.ok()) (void)lock->auth.MissingAUMs(*lock->store, *theirs);
  if (!r.MissingAUMs) return 0;
  std::vector<qka::AUM> aums;
  for (const auto& b : *r.MissingAUMs) {
    qka::AUM a;
    if (a.Unserialize(b)) return 0;
    aums.push_back(std::move(a));
  }
  const qka::AUMHash before = lock->auth.Head();
  Result<qka::Authority> next = lock->auth.InformIdempotent(*lock->store, aums);
  HV_CHECK(lock->auth.Head() == before, "inform changed the authority in place");
  (void)next;
  return 0;
}

// Parses arbitrary bytes as each of the authority's documents: no crash, and
// what is accepted has the fields its parser promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "net/acme/acme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = acme::ParseDirectory(s); d.ok()) {
    HV_CHECK(!d->new_nonce_url.empty() && !d->new_account_url.empty() && !d->new_order_url.empty(),
             "an accepted directory names its three endpoints");
  }
  if (auto o = acme::ParseOrder(s); o.ok()) HV_CHECK(!o->status.empty(), "an accepted order has a status");
  if (auto a = acme::ParseAuthorization(s); a.ok()) {
    HV_CHECK(!a->status.empty(), "an accepted authorization has a status");
  }
  (void)acme::ParseChallenge(s);
  (void)acme::ParseRenewalInfo(s);
  auto p = acme::ParseProblem(s, 400, {});
  HV_CHECK(p->Message().rfind("acme:", 0) == 0, "a problem's text starts with acme:");
  return 0;
}

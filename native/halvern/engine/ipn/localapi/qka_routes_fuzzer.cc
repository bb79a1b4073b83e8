// Arbitrary bodies into the network-lock routes with a fake backend: the
// first byte picks the route, the rest is the body. Every answer is a known
// status, and every refusal is one plain-text line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipn/localapi/localapi_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static constexpr std::string_view kRoutes[] = {
      "qka/init",        "qka/modify",     "qka/wrap-preauth-key",   "qka/verify-deeplink",
      "qka/generate-recovery-aum", "qka/sign", "qka/disable", "qka/force-local-disable",
      "qka/affected-sigs", "qka/cosign-recovery-aum", "qka/submit-recovery-aum",
  };
  if (size == 0) return 0;
  const std::string_view route = kRoutes[data[0] % std::size(kRoutes)];
  localapi::TestHandler t;
  localapi::FlushingRecorder w =
      t.Do("POST", "/localapi/v0/" + std::string(route),
           std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  const int code = w.rec.code();
  if (code != 200 && code != 204 && code != 400 && code != 413) std::abort();
  if (code >= 400 && (w.rec.body().empty() || w.rec.body().back() != '\n')) std::abort();
  return 0;
}

// Decodes arbitrary stored route information; whatever decodes must encode
// and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "types/wire/record.h"

// Input that does not decode ends the run at once; after that, each failing step trips a check.
// The two encodings are compared with each other and not with the input, which may spell the same
// record differently, for example with other spacing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  Result<appctype::RouteInfo> ri =
      ipnlocal::decodeRouteInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ri.ok()) return 0;
  Result<std::string> js = wire::Marshal(*ri);
  HV_CHECK(js.ok(), "decoded route information does not encode");
  Result<appctype::RouteInfo> again = ipnlocal::decodeRouteInfo(*js);
  HV_CHECK(again.ok(), "encoded route information does not decode");
  Result<std::string> js2 = wire::Marshal(*again);
  HV_CHECK(js2.ok() && *js2 == *js, "route information changed in a round trip");
  return 0;
}
